// Line comparison: Myers' algorithm in its linear-space form (middle snake,
// divide and conquer), so large files with many changes stay in O(N) memory.
#include <vector>

#include "versions/versions.h"

namespace qiv_versions {

namespace {

enum class Op { Same, Removed, Added };

// Each piece keeps its line feed, so "a" and "a\n" compare as different lines; empty text gives no
// lines. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without the npos case the length would wrap to 0 for a last line with no line feed, and the
    // loop would never end.
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

struct Differ {
  const std::vector<std::string_view>& a;
  const std::vector<std::string_view>& b;
  std::vector<std::pair<Op, std::size_t>> ops;  // index into a (Same, Removed) or b (Added)

  struct Snake {
    long x0, y0, x1, y1;
  };

  // Searches from both ends at once, d edits each, until the two paths meet. run() trims equal
  // ends first, so at least two edits remain and both parts around the snake are smaller than the
  // input. For "x" against "y" it returns the empty snake (1,0)-(1,0): one removal, then one
  // addition.
  Snake middle(long alo, long ahi, long blo, long bhi) {
    long n = ahi - alo, m = bhi - blo, delta = n - m;
    bool odd = (delta & 1) != 0;
    long max = (n + m + 1) / 2;
    // One spare slot on each side keeps k - 1 and k + 1 inside the arrays when d reaches max.
    long off = max + 1;
    std::vector<long> vf(2 * off + 1, 0), vb(2 * off + 1, 0);
    for (long d = 0; d <= max; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && vf[off + k - 1] < vf[off + k + 1])) ? vf[off + k + 1]
                                                                            : vf[off + k - 1] + 1;
        long y = x - k, x0 = x, y0 = y;
        while (x < n && y < m && a[alo + x] == b[blo + y]) ++x, ++y;
        vf[off + k] = x;
        long kb = delta - k;
        // The edit count has the parity of delta, so an odd one can only meet here, against the
        // backward paths of round d - 1.
        if (odd && kb >= -(d - 1) && kb <= d - 1 && vf[off + k] + vb[off + kb] >= n) {
          return {alo + x0, blo + y0, alo + x, blo + y};
        }
      }
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && vb[off + k - 1] < vb[off + k + 1])) ? vb[off + k + 1]
                                                                            : vb[off + k - 1] + 1;
        long y = x - k, x0 = x, y0 = y;
        while (x < n && y < m && a[ahi - 1 - x] == b[bhi - 1 - y]) ++x, ++y;
        vb[off + k] = x;
        long kf = delta - k;
        if (!odd && kf >= -d && kf <= d && vb[off + k] + vf[off + kf] >= n) {
          // Backward x and y count from the ends, so the snake's start and end swap.
          return {ahi - x, bhi - y, ahi - x0, bhi - y0};
        }
      }
    }
    std::abort();  // a shortest edit script of at most n + m steps always exists
  }

  // Appends operations for the half-open ranges in file order, hence the tail goes last.
  void run(long alo, long ahi, long blo, long bhi) {
    while (alo < ahi && blo < bhi && a[alo] == b[blo]) ops.emplace_back(Op::Same, alo++), ++blo;
    long tail = 0;
    while (alo < ahi - tail && blo < bhi - tail && a[ahi - 1 - tail] == b[bhi - 1 - tail]) ++tail;
    long a_end = ahi - tail, b_end = bhi - tail;
    if (alo == a_end) {
      for (long j = blo; j < b_end; ++j) ops.emplace_back(Op::Added, j);
    } else if (blo == b_end) {
      for (long i = alo; i < a_end; ++i) ops.emplace_back(Op::Removed, i);
    } else {
      Snake s = middle(alo, a_end, blo, b_end);
      run(alo, s.x0, blo, s.y0);
      for (long i = s.x0; i < s.x1; ++i) ops.emplace_back(Op::Same, i);
      run(s.x1, a_end, s.y1, b_end);
    }
    for (long i = a_end; i < ahi; ++i) ops.emplace_back(Op::Same, i);
  }
};

std::string without_line_feeds(std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Within each run of changes removals come before additions: Added, Removed, Added becomes
// removed, added, added. Lines differing only in the final line feed show the same text twice,
// once removed and once added.
std::vector<Line> diff_lines(std::string_view older, std::string_view newer) {
  auto a = split(older), b = split(newer);
  Differ d{a, b, {}};
  d.run(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));
  std::vector<Line> out;
  out.reserve(d.ops.size());
  for (std::size_t i = 0; i < d.ops.size();) {
    if (d.ops[i].first == Op::Same) {
      out.push_back({"same", without_line_feeds(a[d.ops[i].second])});
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < d.ops.size() && d.ops[end].first != Op::Same) ++end;
    for (std::size_t j = i; j < end; ++j) {
      if (d.ops[j].first == Op::Removed)
        out.push_back({"removed", without_line_feeds(a[d.ops[j].second])});
    }
    for (std::size_t j = i; j < end; ++j) {
      if (d.ops[j].first == Op::Added)
        out.push_back({"added", without_line_feeds(b[d.ops[j].second])});
    }
    i = end;
  }
  return out;
}

}  // namespace qiv_versions
