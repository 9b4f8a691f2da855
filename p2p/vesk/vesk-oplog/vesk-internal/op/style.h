// Rich-text styles: `StyleOp` (one mark op: its id, key, value and expand
// flag), the style flag byte `TextStyleInfoFlag`, the style set `Styles` of
// one range of text (per key, the ops in force, ordered by Lamport time then
// peer; the greatest is the one that counts), and the per-document style
// configuration `StyleConfigMap` that decides how a style grows when text is
// typed at its edges.
//
// Style ops are immutable once made and shared by count between the rope's
// anchors and the style sets. `StyleConfigMap` is a plain value; the document
// keeps it behind its own lock.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"

namespace vesk_internal {

using vesk_common::Counter;
using vesk_common::ID;
using vesk_common::InternalString;
using vesk_common::Lamport;
using vesk_common::PeerID;
using vesk_common::VeskValue;

// Bit 0x80 is set in every flag made here; 0x02: text typed at the style's
// start joins it; 0x04: text typed at its end joins it.
struct TextStyleInfoFlag {
  std::uint8_t data = 0x80;

  static constexpr std::uint8_t kExpandBefore = 0x02;
  static constexpr std::uint8_t kExpandAfter = 0x04;
  bool expand_before() const { return (data & kExpandBefore) != 0; }
  bool expand_after() const { return (data & kExpandAfter) != 0; }
  friend bool operator==(const TextStyleInfoFlag&, const TextStyleInfoFlag&) = default;
};

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  VeskValue value;
  TextStyleInfoFlag info;

  ID id() const { return {peer, cnt}; }
  // The order inside a style set: Lamport time, then peer.
  bool before(const StyleOp& o) const {
    return lamport != o.lamport ? lamport < o.lamport : peer < o.peer;
  }
  bool same_slot(const StyleOp& o) const { return lamport == o.lamport && peer == o.peer; }
  friend bool operator==(const StyleOp& a, const StyleOp& b) {
    return a.lamport == b.lamport && a.peer == b.peer && a.cnt == b.cnt && a.key == b.key &&
           a.value == b.value && a.info == b.info;
  }
};
using StyleOpPtr = std::shared_ptr<const StyleOp>;

bool same_style(const StyleOpPtr& a, const StyleOpPtr& b);

// The ops of one key, ascending; ops of equal (Lamport, peer) count once.
struct StyleValue {
  std::vector<StyleOpPtr> set;

  void insert(StyleOpPtr op);
  // Whether the op's slot was held.
  bool remove(const StyleOp& op);
  const StyleOpPtr* in_force() const { return set.empty() ? nullptr : &set.back(); }
  friend bool operator==(const StyleValue& a, const StyleValue& b);
};

// Per key (in key order) its ops.
class Styles {
 public:
  using Entry = std::pair<InternalString, StyleValue>;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void insert(StyleOpPtr op);
  // Removes the op from its key's set (dropping the key when it empties);
  // whether the op was there.
  bool remove(const StyleOp& op);
  const StyleValue* get(std::string_view key) const;
  bool contains_key(std::string_view key) const { return get(key) != nullptr; }
  // Whether the op in force for the key has this value.
  bool has_key_value(std::string_view key, const VeskValue& value) const;
  // Per key, the ops that both sets hold; keys left empty are dropped.
  Styles intersect(const Styles& other) const;
  friend bool operator==(const Styles&, const Styles&) = default;

 private:
  std::vector<Entry> entries_;
};

// The process-wide empty style set.
const Styles& empty_styles();

enum class StyleExpand : std::uint8_t { Before = 0, After = 1, Both = 2, None = 3 };

struct StyleConfig {
  StyleExpand expand = StyleExpand::None;
  friend bool operator==(const StyleConfig&, const StyleConfig&) = default;
};

class StyleConfigMap {
 public:
  StyleConfigMap() = default;
  // bold, italic, underline expand after; link, highlight, comment, code
  // expand neither way; no default.
  static StyleConfigMap default_rich_text_config();

  void insert(InternalString key, StyleConfig config) { map_[std::move(key)] = config; }
  std::optional<StyleConfig> get(std::string_view key) const;
  void set_default_style(std::optional<StyleConfig> config) { default_style_ = config; }
  const std::optional<StyleConfig>& default_style() const { return default_style_; }

  // The flag of a mark (or, with for_removal, of an unmark) of `key`: the
  // configuration of the key's part before its first ':', else the default;
  // none when neither exists.
  std::optional<TextStyleInfoFlag> _get_style_flag(std::string_view key, bool for_removal) const;

 private:
  std::unordered_map<InternalString, StyleConfig> map_;
  std::optional<StyleConfig> default_style_;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::TextStyleInfoFlag> : fmt::formatter<std::string_view> {
  auto format(const vesk_internal::TextStyleInfoFlag& f, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "TextStyleInfo {{ data: {:b}, expand_before: {}, expand_after: {} }}",
                          f.data, f.expand_before(), f.expand_after());
  }
};
