// `EntryState`: what the metadata database knows of one blob (complete, with
// where its data and outboard live, or partial, with its validated size),
// with the compact record form stored in "blobs-0" and the debug and short
// texts of diagnostics. The record form carries no inline bytes: those live
// in the inline tables, so an entry read back from "blobs-0" has empty
// payloads, while one handed to or returned by the actor's Set, Update and
// Get carries them. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/shared_bytes.h"

namespace varrow_blobs::store::fs::meta {

struct DataLocation {
  enum class Kind : std::uint8_t { Inline = 0, Owned = 1, External = 2 };
  Kind kind = Kind::Owned;
  support::SharedBytes payload;     // Inline (empty in the stored form)
  std::uint64_t size = 0;           // Owned, External
  std::vector<std::string> paths;   // External: absolute paths, UTF-8

  static DataLocation inline_data(support::SharedBytes bytes) { return {Kind::Inline, std::move(bytes), 0, {}}; }
  static DataLocation owned(std::uint64_t size) { return {Kind::Owned, {}, size, {}}; }
  static DataLocation external(std::vector<std::string> paths, std::uint64_t size) {
    return {Kind::External, {}, size, std::move(paths)};
  }
  bool operator==(const DataLocation&) const = default;
};

struct OutboardLocation {
  enum class Kind : std::uint8_t { Inline = 0, Owned = 1, NotNeeded = 2 };
  Kind kind = Kind::Owned;
  support::SharedBytes payload;  // Inline (empty in the stored form)

  static OutboardLocation inline_outboard(support::SharedBytes bytes) { return {Kind::Inline, std::move(bytes)}; }
  static OutboardLocation owned() { return {Kind::Owned, {}}; }
  static OutboardLocation not_needed() { return {Kind::NotNeeded, {}}; }
  bool operator==(const OutboardLocation&) const = default;
};

struct EntryState {
  enum class Kind : std::uint8_t { Complete = 0, Partial = 1 };
  Kind kind = Kind::Partial;
  DataLocation data;                 // Complete
  OutboardLocation outboard;         // Complete
  std::optional<std::uint64_t> size; // Partial: the validated size, once known

  static EntryState complete(DataLocation d, OutboardLocation o) {
    return {Kind::Complete, std::move(d), std::move(o), std::nullopt};
  }
  static EntryState partial(std::optional<std::uint64_t> size) { return {Kind::Partial, {}, {}, size}; }
  bool is_complete() const { return kind == Kind::Complete; }
  bool operator==(const EntryState&) const = default;

  // The record bytes. Fails only for an external path that is not UTF-8,
  // which the record has no room for.
  support::Result<std::vector<std::uint8_t>> encode() const;
  // Reads a stored record (payloads empty); bytes after it are ignored.
  static support::Result<EntryState> decode(std::span<const std::uint8_t> bytes);

  // The payload-free stored form, with the payloads set aside: the data
  // payload when the data is inline, the outboard payload when the outboard
  // is.
  struct Split;
  Split split() const;

  // `Complete { data_location: Owned(1000), outboard_location: Owned }`,
  // `Partial { size: Some(5) }`: the debug text of the stored form.
  std::string debug() const;
  // The short text of the Set and Update diagnostics.
  std::string fmt_short() const;

  // The merge of the current record (this) with an incoming one; fails with
  // the inconsistency's message when the two disagree on the size.
  support::Result<EntryState> union_with(const EntryState& incoming) const;
};

struct EntryState::Split {
  EntryState record;
  std::optional<support::SharedBytes> data;
  std::optional<support::SharedBytes> outboard;
};

// Every path is valid UTF-8 (what encode needs).
bool paths_are_utf8(const EntryState& state);

}  // namespace varrow_blobs::store::fs::meta
