// The text container state (module `vesk_internal::state::richtext_state`):
// one text container's content as the text rope, built lazily. A text made
// empty or read from a snapshot starts unloaded, holding a loader with the
// decoded elements and the style ranges they close, and builds the rope on
// the first operation that needs it; plain text appended at the end of an
// unloaded, unstyled text goes into the loader without building the rope.
//
// Local ops and raw diffs address the text in entity units (characters and
// style anchors); events are in Unicode units. `validate_diff` is the only
// operation that reports an error; a diff or op of another kind, or a loader
// given an end anchor without its start ("Style start not found"), stops
// the program.
//
// The fast snapshot (text_snapshot.cc): the plain text, the peer table and
// a record of the element rows (peer index, counter, Lamport minus counter,
// length: > 0 a run of that many characters, 0 a start anchor, -1 an end
// anchor), the style keys and one mark (key index, value, flag) per start.
//
// A plain value of one container; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/settings/configure.h"
#include "vesk-internal/state/apply_context.h"
#include "vesk-internal/state/text/richtext_state.h"

namespace vesk_internal::state {

using vesk_common::VeskResult;

class RichtextStateLoader {
 public:
  void push(RichtextStateChunk elem);
  richtext::RichtextState into_state() &&;

  const std::vector<RichtextStateChunk>& elements() const { return elements_; }
  std::size_t entity_index() const { return entity_index_; }
  bool has_styles() const { return !style_ranges_.empty() || !start_anchor_pos_.empty(); }

 private:
  struct Range {
    StyleOpPtr style;
    std::size_t start;
    std::size_t end;
  };
  std::vector<RichtextStateChunk> elements_;
  std::vector<Range> style_ranges_;
  std::unordered_map<vesk_common::ID, std::size_t> start_anchor_pos_;
  std::size_t entity_index_ = 0;
};

class RichtextState {
 public:
  using StyleTable = std::shared_ptr<Configure::StyleTable>;

  RichtextState(ContainerIdx idx, StyleTable config) : idx_(idx), config_(std::move(config)) {}

  ContainerIdx idx() const { return idx_; }
  bool is_loaded() const { return std::holds_alternative<richtext::RichtextState>(state_); }
  const RichtextStateLoader* loader() const { return std::get_if<RichtextStateLoader>(&state_); }
  // The rope, building it from the loader first. Inline where it is built
  // already: every local edit asks for it two or three times.
  richtext::RichtextState& get_mut() {
    if (auto* rope = std::get_if<richtext::RichtextState>(&state_)) [[likely]]
      return *rope;
    return load();
  }
  std::uint64_t change_counter() const { return changes_; }
  bool is_empty() const;

  std::size_t len_entity() const;
  std::size_t len_unicode();
  std::size_t len_utf16();
  std::size_t len_utf8();

  std::vector<ContainerID> apply_local_op(const RawOp& raw, const Op& op);
  // The same with the op's id alone, all a text reads of the raw op.
  void apply_local_op(const vesk_common::IdFull& id, const Op& op);
  VeskResult<void> validate_diff(const InternalDiff& diff) const;
  void apply_diff(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx);
  Diff to_diff();
  VeskValue get_value() const;
  std::string to_string() const;
  std::size_t index_to_event_index(std::size_t index, PosType t) {
    return get_mut().index_to_event_index(index, t);
  }

  void encode_snapshot_fast(std::vector<std::uint8_t>& out) const;
  // The text value section: a LEB128 length and UTF-8; "Decode list value
  // failed" otherwise.
  static VeskResult<std::pair<VeskValue, std::span<const std::uint8_t>>> decode_value(
      std::span<const std::uint8_t> bytes);
  static VeskResult<RichtextState> decode_snapshot_fast(ContainerIdx idx, const VeskValue& value,
                                                        std::span<const std::uint8_t> bytes,
                                                        StyleTable config);

  // Nulls the values of styles that cover no text and do not expand both
  // ways (only those whose start op id is in `ids`, when given) in a text's
  // snapshot bytes: none when nothing changes, else the new bytes and the
  // redacted start ids in row order. Errors: "Redact dead style values
  // failed: ...".
  static VeskResult<
      std::optional<std::pair<std::vector<std::uint8_t>, std::vector<vesk_common::ID>>>>
  redact_dead_style_values(std::span<const std::uint8_t> snapshot,
                           const std::unordered_set<vesk_common::ID>* ids);

  // Elements of both forms, in order.
  void for_each_elem(const std::function<void(const RichtextStateChunk&)>& f) const;

 private:
  richtext::RichtextState& load();
  void apply_in_place(const RichtextRawDiff& diff);
  bool try_append_to_loader(const RichtextRawDiff& diff);
  bool should_rebuild(const RichtextRawDiff& diff);
  void rebuild(const RichtextRawDiff& diff);

  ContainerIdx idx_;
  StyleTable config_;
  std::variant<RichtextStateLoader, richtext::RichtextState> state_;
  std::uint64_t changes_ = 0;
};

// Values of text events: a style set as attributes.
TextMeta text_meta_of(const Styles& styles);

}  // namespace vesk_internal::state
