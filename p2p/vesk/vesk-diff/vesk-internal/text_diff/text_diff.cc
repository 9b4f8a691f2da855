/*
 * Finds an edit script between two character arrays and plays it into a live text as it is found.
 * `update_text` decodes both strings and runs `diff`, whose `conquer` strips the common ends, then
 * tries the priced `shortest_path` on small regions or splits at a `middle_snake` and recurses,
 * left half first. That order gives the handler rising old indexes, which `DiffHook` needs to keep
 * its cursor right. All recursion levels share the two diagonal vectors in `Search`, since a split
 * is copied out before they are used again.
 */
#include "vesk-internal/text_diff/text_diff.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"

namespace vesk_internal::text_diff {
namespace {

using Chars = std::span<const std::uint32_t>;

double now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) vesk_common::panic("system clock is before the Unix epoch");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Splitting off the seconds keeps whole milliseconds and drops the rest: 1,234,567,890 ns
  // becomes 1234.0.
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>((ns % 1'000'000'000) / 1'000'000);
}

// Four characters (16 bytes) per comparison while they last.
std::size_t common_prefix_len(Chars a, Chars b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + 4 <= n && std::memcmp(a.data() + i, b.data() + i, 16) == 0) i += 4;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// `fwd` and `bwd` hold, per diagonal k = x - y, the furthest old offset reached. Offsets count
// from the region's start in `fwd` and from its end in `bwd`, so both fit any subregion.
struct Search {
  DiffHandler& hook;
  const TextUpdateOptions& options;
  Chars old_chars;
  Chars new_chars;
  std::vector<std::size_t> fwd;
  std::vector<std::size_t> bwd;
  std::ptrdiff_t base = 0;  // index of diagonal 0
  double start_ms = 0;

  std::size_t& f(std::ptrdiff_t k) { return fwd[static_cast<std::size_t>(base + k)]; }
  std::size_t& b(std::ptrdiff_t k) { return bwd[static_cast<std::size_t>(base + k)]; }

  // Without a limit the clock isn't read at all. The elapsed time must exceed the limit, not just
  // reach it.
  bool timed_out() const { return options.time_limit_ms && now_ms() - start_ms > *options.time_limit_ms; }

  struct Split {
    std::size_t x;
    std::size_t y;
  };
  enum class Snake { Found, None, Timeout };

  // Searches from both ends of the region at once, one more edit per round, until the two fronts
  // overlap. Both ranges must be non-empty, which `conquer` sees to.
  Snake middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, Split& out) {
    const auto n = static_cast<std::ptrdiff_t>(a1 - a0);
    const auto m = static_cast<std::ptrdiff_t>(b1 - b0);
    const std::ptrdiff_t delta = n - m;
    // The number of edits has the parity of n - m. An odd count is thus met during a forward pass,
    // against the previous backward round, and an even one during a backward pass of the same
    // round.
    const bool odd = (delta & 1) != 0;
    const std::ptrdiff_t dmax = (n + m + 1) / 2;
    // These two seeds are all the set-up needed: round 0 reads diagonal 1, and each later round
    // reads what the round before wrote, so leftovers from other regions don't matter.
    f(1) = 0;
    b(1) = 0;
    for (std::ptrdiff_t d = 0; d <= dmax; ++d) {
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        std::ptrdiff_t x = 0;
        // Takes the neighbour that got further: from k + 1 an insert keeps x, from k - 1 a delete
        // adds one. The edge diagonals have one usable neighbour.
        if (k == -d || (k != d && f(k - 1) < f(k + 1))) {
          x = static_cast<std::ptrdiff_t>(f(k + 1));
        } else {
          x = static_cast<std::ptrdiff_t>(f(k - 1)) + 1;
        }
        std::ptrdiff_t y = x - k;
        const std::ptrdiff_t x0 = x;
        const std::ptrdiff_t y0 = y;
        while (x < n && y < m && old_chars[a0 + x] == new_chars[b0 + y]) {
          ++x;
          ++y;
        }
        f(k) = static_cast<std::size_t>(x);
        // Forward diagonal k is backward diagonal delta - k. With n = 5 and m = 3, forward (3, 2)
        // on diagonal 1 meets backward (2, 1), also on diagonal 1, as 3 + 2 >= 5.
        if (odd && std::abs(k - delta) <= d - 1 &&
            static_cast<std::ptrdiff_t>(f(k) + b(delta - k)) >= n) {
          // Splits where this run of equal characters starts, so the run falls to the right half,
          // whose prefix scan strips it.
          out = {a0 + static_cast<std::size_t>(x0), b0 + static_cast<std::size_t>(y0)};
          return Snake::Found;
        }
        if (timed_out()) return Snake::Timeout;
      }
      for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
        std::ptrdiff_t x = 0;
        if (k == -d || (k != d && b(k - 1) < b(k + 1))) {
          x = static_cast<std::ptrdiff_t>(b(k + 1));
        } else {
          x = static_cast<std::ptrdiff_t>(b(k - 1)) + 1;
        }
        std::ptrdiff_t y = x - k;
        if (x < n && y < m) {
          // x and y count characters already taken off the ends, so the match goes on in what is
          // left before them.
          const std::size_t s = common_suffix_len(old_chars.subspan(a0, static_cast<std::size_t>(n - x)),
                                                  new_chars.subspan(b0, static_cast<std::size_t>(m - y)));
          x += static_cast<std::ptrdiff_t>(s);
          y += static_cast<std::ptrdiff_t>(s);
        }
        b(k) = static_cast<std::size_t>(x);
        if (!odd && std::abs(k - delta) <= d && static_cast<std::ptrdiff_t>(b(k) + f(delta - k)) >= n) {
          // Backward offsets are turned into absolute positions by counting down from the region's
          // ends.
          out = {a1 - static_cast<std::size_t>(x), b1 - static_cast<std::size_t>(y)};
          return Snake::Found;
        }
        if (timed_out()) return Snake::Timeout;
      }
    }
    return Snake::None;
  }

  // The bounded search over a small region; false when it gives up.
  bool shortest_path(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1);

  // Reports the edits for one region; false means the time ran out. Edits reported before that
  // stand, so a caller must not report the region again.
  bool conquer(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const std::size_t pre = common_prefix_len(old_chars.subspan(a0, a1 - a0), new_chars.subspan(b0, b1 - b0));
    a0 += pre;
    b0 += pre;
    const std::size_t suf = common_suffix_len(old_chars.subspan(a0, a1 - a0), new_chars.subspan(b0, b1 - b0));
    a1 -= suf;
    b1 -= suf;
    if (a0 == a1 && b0 == b1) return true;
    // The floor of 1 keeps an empty side from making the product zero, so a huge pure delete skips
    // the priced search. 100 by 100 qualifies, 128 by 128 doesn't. A false result comes before any
    // edit is reported, so falling through can't repeat one.
    if (options.refine && std::max<std::size_t>(1, a1 - a0) * std::max<std::size_t>(1, b1 - b0) < 16384 &&
        shortest_path(a0, a1, b0, b1)) {
      return true;
    }
    if (b0 == b1) {
      hook.delete_(a0, a1 - a0);
      return true;
    }
    if (a0 == a1) {
      hook.insert(a0, b0, b1 - b0);
      return true;
    }
    Split split{};
    switch (middle_snake(a0, a1, b0, b1, split)) {
      case Snake::Timeout:
        return false;
      case Snake::Found:
        // Left before right, and nothing of the right half once the left has timed out: the
        // handler needs old indexes in rising order.
        if (!conquer(a0, split.x, b0, split.y)) return false;
        return conquer(split.x, a1, split.y, b1);
      case Snake::None:
        break;
    }
    // No split was found, so the region is replaced whole. The delete goes first;
    // `DiffHook::insert` copes with an old index that the delete has already passed.
    hook.delete_(a0, a1 - a0);
    hook.insert(a0, b0, b1 - b0);
    return true;
  }
};

// The shortest-path records. Each point is settled once, by the direction
// of its first arrival.
enum class Direction : std::uint8_t { Insert = 0, Delete = 1, Equal = 2 };

// Coordinates are offsets within the region, narrowed to 16 bits; `shortest_path` turns away sides
// that wouldn't fit.
struct Point {
  std::uint16_t x;
  std::uint16_t y;
  friend bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }
};

struct PointHash {
  std::size_t operator()(Point p) const { return (std::size_t{p.x} << 16) | p.y; }
};

struct QueueItem {
  Point point;
  std::uint32_t cost;
  Direction direction;
};

// A binary min-heap by cost whose exact moves fix which of several equal
// paths wins; the scripts users see depend on it.
class CostHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  void push(QueueItem item) {
    items_.push_back(item);
    sift_up(items_.size() - 1);
  }

  // The heap must not be empty.
  QueueItem pop() {
    QueueItem top = items_.front();
    const QueueItem last = items_.back();
    items_.pop_back();
    if (items_.empty()) return top;
    // Walk the hole at the root down to the bottom, then put the last item
    // there and move it up.
    const std::size_t end = items_.size();
    std::size_t hole = 0;
    std::size_t child = 1;
    // The loop runs while both children exist. The `end >= 2` test comes first because `end - 2`
    // would wrap for a single item.
    while (end >= 2 && child <= end - 2) {
      // On equal cost the right child moves up, and `sift_up` leaves an equal parent in place.
      // Changing either comparison can change which of several equal scripts is chosen.
      if (items_[child + 1].cost <= items_[child].cost) ++child;
      items_[hole] = items_[child];
      hole = child;
      child = 2 * hole + 1;
    }
    if (child == end - 1) {
      items_[hole] = items_[child];
      hole = child;
    }
    items_[hole] = last;
    sift_up(hole);
    return top;
  }

 private:
  void sift_up(std::size_t pos) {
    const QueueItem item = items_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (items_[parent].cost <= item.cost) break;
      items_[pos] = items_[parent];
      pos = parent;
    }
    items_[pos] = item;
  }

  std::vector<QueueItem> items_;
};

// Cheapest-first search over the grid of (old, new) offsets, followed by a walk back from the goal
// and a replay of the runs. No edit is reported until the path is complete, so every false return
// leaves the text untouched.
bool Search::shortest_path(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
  const std::size_t n = a1 - a0;
  const std::size_t m = b1 - b0;
  if (n > 65534 || m > 65534) return false;
  std::unordered_map<Point, Direction, PointHash> visited;
  CostHeap queue;
  queue.push({{0, 0}, 0, Direction::Equal});
  const Point goal{static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(m)};
  while (true) {
    if (queue.empty()) return false;  // unreachable: (n, m) is always reachable
    const QueueItem item = queue.pop();
    // A point can be queued several times, as `offer` skips settled points alone. The first one
    // popped wins and the others are dropped here.
    if (!visited.emplace(item.point, item.direction).second) continue;
    if (item.point == goal) break;
    // Bounds memory and time, since this search doesn't look at the clock; the caller then goes on
    // with the linear-space split.
    if (visited.size() + queue.size() > 10000) return false;
    const std::size_t x = item.point.x;
    const std::size_t y = item.point.y;
    const auto offer = [&](std::size_t nx, std::size_t ny, Direction dir, std::uint32_t same, std::uint32_t change) {
      const Point p{static_cast<std::uint16_t>(nx), static_cast<std::uint16_t>(ny)};
      if (visited.contains(p)) return;
      queue.push({p, item.cost + (item.direction == dir ? same : change), dir});
    };
    // Starting an insert or delete run costs 9 and extending it 1. From "axb" to "cxd", keeping
    // the x costs 9 + 9 + 1 + 9 + 9 = 37, while deleting three and inserting three costs 11 + 11 =
    // 22 and wins.
    if (x < n) offer(x + 1, y, Direction::Delete, 1, 9);
    if (y < m) offer(x, y + 1, Direction::Insert, 1, 9);
    if (y < m && x < n && old_chars[a0 + x] == new_chars[b0 + y]) offer(x + 1, y + 1, Direction::Equal, 0, 1);
  }
  struct Run {
    Direction direction;
    std::size_t count;
  };
  std::vector<Run> runs;
  Point p = goal;
  while (!(p.x == 0 && p.y == 0)) {
    const auto it = visited.find(p);
    if (it == visited.end()) vesk_common::panic("text differ: a settled path point is missing");
    const Direction dir = it->second;
    if (!runs.empty() && runs.back().direction == dir) {
      ++runs.back().count;
    } else {
      runs.push_back({dir, 1});
    }
    // Undoes the step that led here: an insert moved y alone, a delete x alone, a match both. The
    // origin's own Equal entry is never read as a step.
    if (dir != Direction::Insert) --p.x;
    if (dir != Direction::Delete) --p.y;
  }
  std::reverse(runs.begin(), runs.end());
  // The runs hold just lengths, so both offsets are rebuilt here; a delete advances the old side,
  // an insert the new one.
  std::size_t old_off = 0;
  std::size_t new_off = 0;
  for (const Run& r : runs) {
    switch (r.direction) {
      case Direction::Equal:
        old_off += r.count;
        new_off += r.count;
        break;
      case Direction::Delete:
        hook.delete_(a0 + old_off, r.count);
        old_off += r.count;
        break;
      case Direction::Insert:
        hook.insert(a0 + old_off, b0 + new_off, r.count);
        new_off += r.count;
        break;
    }
  }
  return true;
}

}  // namespace

std::string UpdateTimeoutError::debug() const {
  if (const VeskError* e = vesk()) return "Vesk(" + e->debug() + ")";
  return "Timeout";
}

// Reads backwards from both ends, four characters at a time and then singly; `n` keeps the
// pointers within the shorter input.
std::size_t common_suffix_len(Chars a, Chars b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::uint32_t* ae = a.data() + a.size();
  const std::uint32_t* be = b.data() + b.size();
  std::size_t i = 0;
  while (i + 4 <= n && std::memcmp(ae - i - 4, be - i - 4, 16) == 0) i += 4;
  while (i < n && *(ae - i - 1) == *(be - i - 1)) ++i;
  return i;
}

std::optional<UpdateTimeoutError> diff(DiffHandler& receiver, const TextUpdateOptions& options, Chars old_chars,
                                       Chars new_chars) {
  // Sized once for the largest region. For 5 and 4 characters h is 5, giving 12 entries with
  // diagonal 0 at index 6; the search touches -5 to 5, and subregions need less.
  const std::size_t h = (old_chars.size() + new_chars.size() + 1) / 2;
  Search s{receiver, options, old_chars, new_chars, std::vector<std::size_t>(2 * (h + 1)),
           std::vector<std::size_t>(2 * (h + 1)), static_cast<std::ptrdiff_t>(h + 1), 0};
  if (options.time_limit_ms) s.start_ms = now_ms();
  if (!s.conquer(0, old_chars.size(), 0, new_chars.size())) return UpdateTimeoutError::Timeout();
  return std::nullopt;
}

void DiffHook::delete_(std::size_t old_index, std::size_t count) {
  // Steps over the characters kept since the last edit. `old_index` must not lie below
  // `accounted_`, or the unsigned difference wraps.
  cursor_ += old_index - accounted_;
  if (!error_) {
    auto r = text_.delete_unicode(cursor_, count);
    if (!r) error_ = std::move(r.error());
  }
  // The cursor stays put because the following text slides into the gap. After `delete_(2, 2)` it
  // is 2 with 4 old characters accounted for, so inserting 3 there moves it to 5, where old index
  // 4 now stands.
  accounted_ = old_index + count;
}

void DiffHook::insert(std::size_t old_index, std::size_t new_index, std::size_t count) {
  // An insert that follows a delete of the same region names the region's start, which is already
  // behind `accounted_`; without this test the subtraction would wrap.
  if (accounted_ < old_index) {
    cursor_ += old_index - accounted_;
    accounted_ = old_index;
  }
  if (!error_) {
    auto r = text_.insert_unicode(cursor_, to_utf8(new_.subspan(new_index, count)));
    if (!r) error_ = std::move(r.error());
  }
  // Moves on even when the edit failed or was skipped.
  cursor_ += count;
}

// Expects valid UTF-8: the lead byte alone picks the length, and continuation bytes aren't
// checked. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
std::vector<std::uint32_t> to_chars(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Stops before a sequence cut off by the end of the string is read past it.
    if (i + len > s.size()) vesk_common::panic("text differ: text is not valid UTF-8");
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The inverse of `to_chars`: 0x20AC lies below 0x10000, so it takes three bytes, E2 82 AC. The
// reserve is a lower bound, exact for pure ASCII.
std::string to_utf8(Chars chars) {
  std::string out;
  out.reserve(chars.size());
  for (const std::uint32_t cp : chars) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<UpdateTimeoutError> update_text(TextEdits& text, std::string_view old_text, std::string_view new_text,
                                              const TextUpdateOptions& options) {
  // The new text may come from outside the engine.
  if (!vesk_common::is_valid_utf8(new_text)) {
    // Returned before decoding, so the text hasn't been edited at this point.
    return UpdateTimeoutError::Vesk(VeskError::ArgErr("the new text is not valid UTF-8"));
  }
  const std::vector<std::uint32_t> old_chars = to_chars(old_text);
  const std::vector<std::uint32_t> new_chars = to_chars(new_text);
  // The hook keeps a view of `new_chars`, which must outlive it.
  DiffHook hook(text, new_chars);
  auto result = diff(hook, options, old_chars, new_chars);
  // The search doesn't see edit errors and may well finish, so the hook is asked first. Edits made
  // before the failure or time-out stay in the text.
  if (auto err = hook.take_error()) return UpdateTimeoutError::Vesk(std::move(*err));
  return result;
}

}  // namespace vesk_internal::text_diff
