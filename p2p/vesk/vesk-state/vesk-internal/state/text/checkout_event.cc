/*
 * Adds style changes to a text diff, so that an event covers both edited characters and characters
 * that were only restyled. changed_window finds the span a raw diff touches, in old and new
 * positions, and styled_runs reads a span of the rope as runs of equal style. restyled_event then
 * walks the plain edits with one cursor over the runs before and one over the runs after. Both run
 * lists have to start at the window start it is given, or styles would be compared between
 * different characters.
 */
#include "vesk-internal/state/text/checkout_event.h"

#include <algorithm>

#include "vesk-internal/delta/style_meta.h"

namespace vesk_internal::state {

namespace {

using vesk_common::VeskValue;

// A cursor over styled runs.
class RunCursor {
 public:
  // The cursor keeps a reference, so the runs must outlive it. meta() is valid only while left()
  // is above 0.
  explicit RunCursor(const StyledRuns& runs) : runs_(runs) {}
  // Characters left in the current run; 0 past the last.
  std::size_t left() const { return i_ < runs_.size() ? runs_[i_].first - off_ : 0; }
  const TextMeta& meta() const { return runs_[i_].second; }
  // Crosses run borders and stops at the end. With runs of 3 and 2, advance(4) stands one
  // character into the second run with one left.
  void advance(std::size_t n) {
    while (n > 0 && i_ < runs_.size()) {
      const std::size_t k = std::min(n, left());
      off_ += k;
      n -= k;
      if (off_ == runs_[i_].first) {
        ++i_;
        off_ = 0;
      }
    }
  }

 private:
  const StyledRuns& runs_;
  std::size_t i_ = 0;
  std::size_t off_ = 0;
};

// What a subscriber lays over `before` to get `after`: the new value of
// each style that changed, null for each that went.
TextMeta change(const TextMeta& before, const TextMeta& after) {
  TextMeta m;
  for (const auto& [k, v] : after.map) {
    // A null counts as absent. It is left to the second loop, which reports it only if the style
    // had a real value before, so absent to null gives no change.
    if (v.is_null()) continue;
    const auto it = before.map.find(k);
    if (it == before.map.end() || !(it->second == v)) m.map.insert_or_assign(k, v);
  }
  for (const auto& [k, v] : before.map) {
    if (v.is_null()) continue;
    const auto it = after.map.find(k);
    if (it == after.map.end() || it->second.is_null()) m.map.insert_or_assign(k, VeskValue::Null());
  }
  return m;
}

std::size_t total(const StyledRuns& runs) {
  std::size_t n = 0;
  for (const auto& [len, meta] : runs) n += len;
  return n;
}

}  // namespace

TextMeta text_meta_of(const Styles& styles) {
  TextMeta m;
  if (auto map = delta::StyleMeta::from_styles(styles).to_option_map()) m.map = std::move(*map);
  return m;
}

// `pos` counts in the old text, so retains and deletions move it and insertions do not. Retain 2,
// delete 3, insert 4, retain 1, insert 1 gives start 2, old end 6 and new end 6 - 3 + 5 = 8.
std::optional<ChangedWindow> changed_window(const RichtextRawDiff& diff) {
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  std::size_t old_end = 0;
  std::size_t deleted = 0;
  std::size_t inserted = 0;
  for (const auto& ref : diff.iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      pos += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (!start) start = pos;
    pos += rep.delete_;
    deleted += rep.delete_;
    inserted += rep.value.rle_len();
    // The end is taken only at a replacement, so a trailing retain does not widen the window.
    old_end = pos;
  }
  if (!start) return std::nullopt;
  return ChangedWindow{*start, old_end, old_end - deleted + inserted};
}

StyledRuns styled_runs(const richtext::RichtextState& rope, std::size_t start, std::size_t end) {
  StyledRuns runs;
  if (start >= end) return runs;
  rope.iter_range(start, end,
                  [&](const RichtextStateChunk& e, std::size_t, std::size_t len, const Styles& st) {
                    if (!e.is_text() || len == 0) return;
                    TextMeta meta = text_meta_of(st);
                    // Neighbours with equal styles are joined and empty pieces skipped, so no run
                    // has length 0, which the cursor would take for the end.
                    if (!runs.empty() && runs.back().second == meta) {
                      runs.back().first += len;
                    } else {
                      runs.emplace_back(len, std::move(meta));
                    }
                  });
  return runs;
}

TextDiff restyled_event(const TextDiff& edits, std::size_t window_start, const StyledRuns& before,
                        const StyledRuns& after) {
  TextDiff out;
  RunCursor old_runs(before);
  RunCursor new_runs(after);
  std::size_t old_pos = 0;  // event index in the text before
  const auto retain = [&](std::size_t n) {
    while (n > 0) {
      if (old_pos < window_start) {
        const std::size_t k = std::min(n, window_start - old_pos);
        out.push_retain(k, TextMeta{});
        old_pos += k;
        n -= k;
        continue;
      }
      const std::size_t a = old_runs.left();
      const std::size_t b = new_runs.left();
      // One side has run out, so no styles are left to compare and the rest is kept unchanged.
      if (a == 0 || b == 0) {
        out.push_retain(n, TextMeta{});
        old_pos += n;
        return;
      }
      // The step is the shortest of the request and both runs, so one style change holds for all
      // its characters.
      const std::size_t k = std::min({n, a, b});
      out.push_retain(k, change(old_runs.meta(), new_runs.meta()));
      old_runs.advance(k);
      new_runs.advance(k);
      old_pos += k;
      n -= k;
    }
  };
  for (const auto& ref : edits.iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      retain(r->len);
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0) {
      out.push_delete(rep.delete_);
      // Deleted characters exist only in the old runs and inserted ones only in the new, so each
      // moves just one cursor. Moving both would misalign every later comparison.
      old_runs.advance(rep.delete_);
      old_pos += rep.delete_;
    }
    const std::size_t n = rep.value.rle_len();
    for (std::size_t at = 0; at < n;) {
      // An insert is split where the new style changes: 5 characters over runs of 2 and 3 become
      // two inserts. Past the runs, the remainder goes out as one unstyled piece.
      const std::size_t k = new_runs.left() == 0 ? n - at : std::min(n - at, new_runs.left());
      out.push_insert(rep.value._slice(at, at + k),
                      new_runs.left() == 0 ? TextMeta{} : new_runs.meta());
      new_runs.advance(k);
      at += k;
    }
  }
  // Styles may change past the last text edit, up to the window's end.
  const std::size_t window_end = window_start + total(before);
  // With no edits and a window of 1 to 3, this retains 3: the first character plainly, then two
  // with their style change.
  if (old_pos < window_end) retain(window_end - old_pos);
  out.chop();
  return out;
}

}  // namespace vesk_internal::state
