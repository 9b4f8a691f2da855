#include "varrow-blobs/store/fs/meta/entry_state.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "support/record/record.h"
#include "support/utf8.h"
#include "varrow-blobs/util/symbol_string.h"

namespace varrow_blobs::store::fs::meta {

namespace rec = support::record;

bool paths_are_utf8(const EntryState& state) {
  if (state.kind != EntryState::Kind::Complete || state.data.kind != DataLocation::Kind::External) return true;
  return std::all_of(state.data.paths.begin(), state.data.paths.end(),
                     [](const std::string& p) { return support::is_utf8(p); });
}

support::Result<std::vector<std::uint8_t>> EntryState::encode() const {
  if (!paths_are_utf8(*this)) return support::fail("external path is not valid UTF-8");
  std::vector<std::uint8_t> out;
  out.reserve(128);
  rec::Writer w(out);
  w.variant(static_cast<std::uint32_t>(kind));
  if (kind == Kind::Partial) {
    w.option_tag(size.has_value());
    if (size) w.u64(*size);
    return out;
  }
  w.variant(static_cast<std::uint32_t>(data.kind));
  if (data.kind == DataLocation::Kind::Owned) {
    w.u64(data.size);
  } else if (data.kind == DataLocation::Kind::External) {
    w.seq_len(data.paths.size());
    for (const auto& p : data.paths) w.str(p);
    w.u64(data.size);
  }
  w.variant(static_cast<std::uint32_t>(outboard.kind));
  return out;
}

support::Result<EntryState> EntryState::decode(std::span<const std::uint8_t> bytes) {
  rec::Reader r(bytes);
  QIV_TRY(auto variant, r.variant(2));
  if (variant == 1) {
    QIV_TRY(bool present, r.option_tag());
    if (!present) return partial(std::nullopt);
    QIV_TRY(auto n, r.u64());
    return partial(n);
  }
  EntryState e = complete({}, {});
  QIV_TRY(auto dk, r.variant(3));
  e.data.kind = static_cast<DataLocation::Kind>(dk);
  if (e.data.kind == DataLocation::Kind::Owned) {
    QIV_TRY(e.data.size, r.u64());
  } else if (e.data.kind == DataLocation::Kind::External) {
    // Each path takes at least its length byte, so the count is bounded by
    // the input before anything is reserved.
    QIV_TRY(auto count, r.seq_len(1));
    e.data.paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      QIV_TRY(auto p, r.str());
      e.data.paths.emplace_back(p);
    }
    QIV_TRY(e.data.size, r.u64());
  }
  QIV_TRY(auto ok, r.variant(3));
  e.outboard.kind = static_cast<OutboardLocation::Kind>(ok);
  return e;
}

EntryState::Split EntryState::split() const {
  Split s{*this, std::nullopt, std::nullopt};
  if (kind != Kind::Complete) return s;
  if (data.kind == DataLocation::Kind::Inline) s.data = std::move(s.record.data.payload);
  if (outboard.kind == OutboardLocation::Kind::Inline) s.outboard = std::move(s.record.outboard.payload);
  s.record.data.payload = {};
  s.record.outboard.payload = {};
  return s;
}

namespace {

std::string debug_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : paths[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string debug_size(const std::optional<std::uint64_t>& size) {
  return size ? fmt::format("Some({})", *size) : std::string("None");
}

std::string_view outboard_word(OutboardLocation::Kind k) {
  switch (k) {
    case OutboardLocation::Kind::Inline: return "Inline(())";
    case OutboardLocation::Kind::Owned: return "Owned";
    case OutboardLocation::Kind::NotNeeded: return "NotNeeded";
  }
  return "?";
}

}  // namespace

std::string EntryState::debug() const {
  if (kind == Kind::Partial) return fmt::format("Partial {{ size: {} }}", debug_size(size));
  std::string d;
  switch (data.kind) {
    case DataLocation::Kind::Inline: d = "Inline(())"; break;
    case DataLocation::Kind::Owned: d = fmt::format("Owned({})", data.size); break;
    case DataLocation::Kind::External: d = fmt::format("External({}, {})", debug_paths(data.paths), data.size); break;
  }
  return fmt::format("Complete {{ data_location: {}, outboard_location: {} }}", d, outboard_word(outboard.kind));
}

std::string EntryState::fmt_short() const {
  if (kind == Kind::Partial) return fmt::format("Partial {{ size: {} }}", debug_size(size));
  std::string d;
  switch (data.kind) {
    case DataLocation::Kind::Inline: {
      // The address tells apart buffers of equal length in a trace.
      auto addr = reinterpret_cast<std::uintptr_t>(data.payload.data());
      std::uint8_t le[8];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(addr) >> (8 * i));
      d = fmt::format("Inline({}, addr={})", data.payload.size(), util::symbol_string(le));
      break;
    }
    case DataLocation::Kind::Owned: d = fmt::format("Owned({})", data.size); break;
    case DataLocation::Kind::External: d = fmt::format("External({}, {})", debug_paths(data.paths), data.size); break;
  }
  std::string o;
  switch (outboard.kind) {
    case OutboardLocation::Kind::Inline: o = fmt::format("Inline({})", outboard.payload.size()); break;
    case OutboardLocation::Kind::Owned: o = "Owned"; break;
    case OutboardLocation::Kind::NotNeeded: o = "NotNeeded"; break;
  }
  return fmt::format("Complete {{ data: {}, outboard: {} }}", d, o);
}

support::Result<EntryState> EntryState::union_with(const EntryState& b) const {
  const EntryState& a = *this;
  if (a.kind == Kind::Partial && b.kind == Kind::Partial) {
    if (a.size && b.size && *a.size != *b.size)
      return support::fail(fmt::format("validated size mismatch {} {}", *a.size, *b.size));
    return partial(a.size ? a.size : b.size);
  }
  if (a.kind == Kind::Partial) return b;
  if (b.kind == Kind::Partial) return a;
  using K = DataLocation::Kind;
  DataLocation d;
  if (b.data.kind == K::Owned) {
    d = b.data;
  } else if (a.data.kind == K::Owned) {
    d = a.data;
  } else if (b.data.kind == K::Inline) {
    d = b.data;
  } else if (a.data.kind == K::Inline) {
    d = a.data;
  } else {
    if (a.data.size != b.data.size)
      return support::fail(fmt::format("complete size mismatch {} {}", a.data.size, b.data.size));
    std::vector<std::string> paths = a.data.paths;
    paths.insert(paths.end(), b.data.paths.begin(), b.data.paths.end());
    auto less = [](const std::string& x, const std::string& y) {
      return std::filesystem::path(x) < std::filesystem::path(y);
    };
    auto same = [](const std::string& x, const std::string& y) {
      return std::filesystem::path(x) == std::filesystem::path(y);
    };
    std::sort(paths.begin(), paths.end(), less);
    paths.erase(std::unique(paths.begin(), paths.end(), same), paths.end());
    d = DataLocation::external(std::move(paths), a.data.size);
  }
  return complete(std::move(d), a.outboard);
}

}  // namespace varrow_blobs::store::fs::meta
