// `TextHandler`: the reading and editing face of one text container of a
// document. Positions and lengths come in five units (UTF-8 bytes, Unicode
// scalars, UTF-16 units, event index = Unicode here, entity index: the
// characters plus the style anchors of marked ranges); byte and UTF-16
// positions must fall on character boundaries. Edits become ops of the
// document's open transaction: the `..._with_txn` forms take it from their
// caller, `insert`, `delete_` and `update` open the auto-commit transaction
// themselves.
//
// A rich-text delta (`apply_delta_with_txn`) inserts with attributes,
// styles retained stretches and deletes; attributes become marks (a
// style-start and a style-end op) whose expansion comes from the
// document's text style table.
//
// A default-constructed handler is detached: it holds its own rich-text
// state (plain text, no marks) behind its own mutex, read and edited by
// `len`, `convert_pos`, `insert`, `delete_`, `update`, `to_string` and
// `get_delta`, until it is inserted as a child container, which copies its
// text into the new container. Copies of a detached handler share its text.
//
// Copies name the same container of the same document. Any thread: reads
// take the state lock briefly, edits run under the transaction slot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/event/handler.h"
#include "vesk-internal/state/text/richtext_state.h"
#include "vesk-internal/text_diff/text_diff.h"

namespace vesk_internal {

class Transaction;
// The in-memory content of a detached text (defined with the handler).
struct DetachedText;

using vesk_common::VeskMap;
using vesk_common::VeskResult;

// One run of a rich-text delta; counts in event units.
struct TextDelta {
  enum class Kind : std::uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Insert;
  std::size_t count = 0;             // Retain, Delete
  std::string text;                  // Insert
  std::optional<VeskMap> attributes;  // Retain, Insert; a null value removes the key

  static TextDelta retain(std::size_t n, std::optional<VeskMap> attrs = std::nullopt) {
    return {Kind::Retain, n, {}, std::move(attrs)};
  }
  static TextDelta insert(std::string text, std::optional<VeskMap> attrs = std::nullopt) {
    return {Kind::Insert, 0, std::move(text), std::move(attrs)};
  }
  static TextDelta delete_(std::size_t n) { return {Kind::Delete, n, {}, std::nullopt}; }
};

// (style key, value) pairs an insert must set to get the attributes it
// asked for; a null value removes the key.
using OverrideStyles = std::vector<std::pair<std::string, VeskValue>>;

class TextHandler {
 public:
  // Detached, with no text.
  TextHandler();
  explicit TextHandler(BasicHandler basic) : v_(std::move(basic)) {}

  bool is_attached() const { return std::holds_alternative<BasicHandler>(v_); }
  // The attached form; a detached handler stops the program.
  const BasicHandler& basic() const;
  // The container this detached handler was last copied into.
  std::optional<BasicHandler> attached_to() const;
  ContainerID id() const;

  std::size_t len(PosType unit) const;
  std::size_t len_unicode() const { return len(PosType::Unicode); }
  std::size_t len_utf8() const { return len(PosType::Bytes); }
  std::size_t len_utf16() const { return len(PosType::Utf16); }
  // None with the entity unit on either side, or past the end.
  std::optional<std::size_t> convert_pos(std::size_t index, PosType from, PosType to) const;
  // UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint inside a character.
  VeskResult<void> validate_text_boundary(std::size_t pos, PosType unit) const;

  VeskResult<void> insert(std::size_t pos, std::string_view text, PosType unit);
  VeskResult<void> delete_(std::size_t pos, std::size_t len, PosType unit);
  VeskResult<OverrideStyles> insert_with_txn_and_attr(Transaction& txn, std::size_t pos, std::string_view text,
                                                      const VeskMap* attributes, PosType unit);
  VeskResult<void> delete_with_txn_inline(Transaction& txn, std::size_t pos, std::size_t len, PosType unit);
  // Replaces the whole text by the smallest edits the differ finds.
  std::optional<text_diff::UpdateTimeoutError> update(std::string_view text,
                                                      const text_diff::TextUpdateOptions& options);
  VeskResult<void> apply_delta_with_txn(Transaction& txn, std::span<const TextDelta> delta);

  // Copies this text, with its marks, into the new container `id`
  // (created by the op that inserted it into `parent`) and gives its
  // handler; a detached source records it.
  VeskResult<TextHandler> attach(Transaction& txn, const BasicHandler& parent, const ContainerID& id) const;

  std::string to_string() const;
  // Insert runs with the attributes of their styles; equal neighbours join.
  std::vector<TextDelta> get_delta() const;

  // "TextHandler(Unattached)" or "TextHandler(" and the id's debug form ")".
  std::string debug() const;

 private:
  friend struct HandlerAccess;
  VeskResult<void> check_delete(std::size_t pos, std::size_t len, PosType unit) const;
  VeskResult<void> apply_mark(Transaction& txn, std::size_t start, std::size_t end, const std::string& key,
                              const VeskValue& value);
  std::variant<BasicHandler, std::shared_ptr<DetachedText>> v_;
};

}  // namespace vesk_internal
