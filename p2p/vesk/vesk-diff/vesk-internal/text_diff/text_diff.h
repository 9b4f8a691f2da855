// The text update differ: the edit script that turns a text's current
// content into a whole new string, applied through ordinary inserts and
// deletes so that unchanged stretches keep their ids, styles and cursors.
//
// Both texts are arrays of Unicode scalar values and every position counts
// characters. The search is a linear-space Myers split with, when `refine`
// is set, a bounded shortest-path search on small differing regions that
// prices a change of direction, so that one long delete and one long insert
// beat scattered single-character matches (what a reader expects of a
// changed word). Edits are reported while the search runs: on a time-out
// the finished left parts stay applied.
//
// Not thread-safe: one call owns its receiver and work vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk-common/error.h"

namespace vesk_internal::text_diff {

using vesk_common::VeskError;
using vesk_common::VeskResult;

struct TextUpdateOptions {
  // Wall-clock milliseconds the middle-snake search may use; none = no
  // limit.
  std::optional<double> time_limit_ms;
  bool refine = true;
};

// An update that ran out of time, or a failing edit of the text.
class UpdateTimeoutError {
 public:
  static UpdateTimeoutError Timeout() { return UpdateTimeoutError(std::monostate{}); }
  static UpdateTimeoutError Vesk(VeskError e) { return UpdateTimeoutError(std::move(e)); }
  bool is_timeout() const { return std::holds_alternative<std::monostate>(v_); }
  const VeskError* vesk() const { return std::get_if<VeskError>(&v_); }
  // "Timeout" or "Vesk(<error>)".
  std::string debug() const;

 private:
  explicit UpdateTimeoutError(std::variant<std::monostate, VeskError> v) : v_(std::move(v)) {}
  std::variant<std::monostate, VeskError> v_;
};

// Receiver of the edit script, in old-text coordinates: `delete_` removes
// old[o, o + n), `insert` puts new[i, i + n) before old index o. Calls come
// in increasing old index.
class DiffHandler {
 public:
  virtual ~DiffHandler() = default;
  virtual void insert(std::size_t old_index, std::size_t new_index, std::size_t count) = 0;
  virtual void delete_(std::size_t old_index, std::size_t count) = 0;
};

// Runs the whole search over `old_chars` into `new_chars`. nullopt on
// success, Timeout when the time limit was passed.
std::optional<UpdateTimeoutError> diff(DiffHandler& receiver, const TextUpdateOptions& options,
                                       std::span<const std::uint32_t> old_chars,
                                       std::span<const std::uint32_t> new_chars);

// Length of the longest common suffix of `a` and `b`.
std::size_t common_suffix_len(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The text being edited, in Unicode character positions.
class TextEdits {
 public:
  virtual ~TextEdits() = default;
  virtual VeskResult<void> insert_unicode(std::size_t pos, std::string_view text) = 0;
  virtual VeskResult<void> delete_unicode(std::size_t pos, std::size_t len) = 0;
};

// Turns the script into edits of a live text: a cursor walks the document
// as it stands after the edits so far. The first failing edit is kept;
// later ones only move the cursor.
class DiffHook final : public DiffHandler {
 public:
  DiffHook(TextEdits& text, std::span<const std::uint32_t> new_chars) : text_(text), new_(new_chars) {}

  void insert(std::size_t old_index, std::size_t new_index, std::size_t count) override;
  void delete_(std::size_t old_index, std::size_t count) override;

  std::optional<VeskError> take_error() { return std::move(error_); }

 private:
  TextEdits& text_;
  std::span<const std::uint32_t> new_;
  std::optional<VeskError> error_;
  std::size_t accounted_ = 0;
  std::size_t cursor_ = 0;
};

// Unicode scalar values of valid UTF-8, and back.
std::vector<std::uint32_t> to_chars(std::string_view utf8);
std::string to_utf8(std::span<const std::uint32_t> chars);

// The whole update of a text from `old_text` to `new_text` through `text`:
// the recorded edit error wins over the search's own result.
std::optional<UpdateTimeoutError> update_text(TextEdits& text, std::string_view old_text,
                                              std::string_view new_text, const TextUpdateOptions& options);

}  // namespace vesk_internal::text_diff
