/*
 * Makes byte-string keys that sort between two neighbours, so an item can be placed without
 * touching the others. The public calls go through make or spread_all, which pick an algorithm in
 * detail by the bounds given, and finish then adds the terminator and the jitter. The detail
 * functions return bare strings whose order against the bounds holds once that terminator follows,
 * so the two steps belong together. Lists are built by bisection, with fresh keys serving as
 * bounds for the next ones.
 */
#include "vesk-fractional-index/fractional_index.h"

#include <algorithm>

namespace vesk_fractional_index {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// len must not exceed s.size(); extra only reserves room for bytes appended later.
Bytes prefix(View s, std::size_t len, std::size_t extra) {
  Bytes out;
  out.reserve(len + extra);
  out.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
  return out;
}

void append(Bytes& out, const Bytes& tail) { out.insert(out.end(), tail.begin(), tail.end()); }

// L and U agree before i and L[i] < U[i].
Bytes new_between_at(View l, View u, std::size_t i, std::size_t extra) {
  // With neighbouring bytes no value fits at i, so l[i] is kept, which already puts the result
  // below u, and the rest of l is raised. For 7F80 and 8080 this keeps 7F, turns 80 into 81 and
  // ends as 7F8180.
  if (u[i] - l[i] == 1) {
    Bytes out = prefix(l, i + 1, extra + 1);
    append(out, detail::new_after(l.subspan(i + 1), 0));
    return out;
  }
  Bytes out = prefix(l, i, extra + 1);
  // The difference is at least 2 here, so the midpoint lies strictly inside: 0x40 and 0x80 give
  // 0x40 + 0x20 = 0x60.
  out.push_back(static_cast<std::uint8_t>(l[i] + (u[i] - l[i]) / 2));
  return out;
}

const std::shared_ptr<const Bytes>& default_bytes() {
  // Allocated once and not freed, so keys used while static objects are being destroyed still find
  // their bytes.
  static const auto* bytes = new std::shared_ptr<const Bytes>(std::make_shared<const Bytes>(Bytes{kTerminator}));
  return *bytes;
}

// The bare key of `create`, before its terminator and jitter.
std::optional<Bytes> bare_between(const FractionalIndex* lower, const FractionalIndex* upper, std::size_t extra) {
  if (lower == nullptr && upper == nullptr) return Bytes{};
  if (upper == nullptr) return detail::new_after(lower->as_bytes(), extra);
  if (lower == nullptr) return detail::new_before(upper->as_bytes(), extra);
  return detail::new_between(lower->as_bytes(), upper->as_bytes(), extra);
}

FractionalIndex finish(Bytes bytes, Rng* rng, std::uint8_t jitter) {
  bytes.push_back(kTerminator);
  if (rng != nullptr) {
    for (std::uint8_t k = 0; k < jitter; ++k) bytes.push_back(static_cast<std::uint8_t>(rng->next_u32()));
  }
  return FractionalIndex::from_bytes(std::move(bytes));
}

std::optional<FractionalIndex> make(const FractionalIndex* lower, const FractionalIndex* upper, Rng* rng,
                                    std::uint8_t jitter) {
  std::size_t extra = 1 + (rng ? jitter : 0);
  auto bare = bare_between(lower, upper, extra);
  if (!bare) return std::nullopt;
  return finish(std::move(*bare), rng, jitter);
}

// Appends n keys between the bounds in ascending order; false when a middle
// key does not exist. The depth grows with log n.
bool spread(const FractionalIndex* lower, const FractionalIndex* upper, std::size_t n, Rng* rng,
            std::uint8_t jitter, std::vector<FractionalIndex>& out) {
  if (n == 0) return true;
  auto mid = make(lower, upper, rng, jitter);
  if (!mid) return false;
  if (n == 1) {
    out.push_back(std::move(*mid));
    return true;
  }
  // mid is made first and then bounds both halves. With n = 4, left is 2 and the right half gets 4
  // - 2 - 1 = 1.
  std::size_t left = n / 2;
  if (!spread(lower, &*mid, left, rng, jitter, out)) return false;
  // Copied, not moved, because mid is still the lower bound of the right half.
  out.push_back(*mid);
  return spread(&*mid, upper, n - left - 1, rng, jitter, out);
}

std::optional<std::vector<FractionalIndex>> spread_all(const FractionalIndex* lower, const FractionalIndex* upper,
                                                       std::size_t n, Rng* rng, std::uint8_t jitter) {
  if (lower && upper && !(*lower < *upper)) return std::nullopt;
  std::vector<FractionalIndex> out;
  out.reserve(n);
  if (!spread(lower, upper, n, rng, jitter, out)) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

Bytes new_after(View s, std::size_t extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Cutting before a byte under 0x80 is enough, since the larger terminator lands in its place:
    // 7F80 becomes the empty string, then 80.
    if (s[i] < 0x80) return prefix(s, i, extra);
    if (s[i] < 0xFF) {
      Bytes out = prefix(s, i, extra + 1);
      out.push_back(static_cast<std::uint8_t>(s[i] + 1));
      return out;
    }
  }
  // With nothing but 0xFF bytes, or none at all, the whole string is kept and the terminator makes
  // it longer: FFFF ends as FFFF80.
  return prefix(s, s.size(), extra);
}

std::optional<Bytes> new_before(View u, std::size_t extra) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] == 0x00) continue;
    // The terminator takes the place of a larger byte: 81 gives the empty string, then 80. A byte
    // of exactly 0x80 must be lowered instead, or the key made below 80 would be 80 again.
    if (u[i] > 0x80) return prefix(u, i, extra);
    Bytes out = prefix(u, i, extra + 1);
    out.push_back(static_cast<std::uint8_t>(u[i] - 1));
    return out;
  }
  // Empty, or zero bytes only: nothing sorts below it once terminated.
  return std::nullopt;
}

std::optional<Bytes> new_between(View l, View u, std::size_t extra) {
  if (l.empty()) return new_before(u, extra);  // the empty string is below every key
  if (u.empty()) return std::nullopt;
  const std::size_t n = std::min(l.size(), u.size());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (l[i] < u[i]) return new_between_at(l, u, i, extra);
    if (l[i] > u[i]) return std::nullopt;
  }
  const std::size_t i = n - 1;
  if (l.size() == u.size()) {
    if (l[i] < u[i]) return new_between_at(l, u, i, extra);
    return std::nullopt;
  }
  if (u.size() < l.size()) {
    if (!(l[i] < u[i])) return std::nullopt;
    // The first n bytes of l are already below u, so its tail can be raised freely: 4080 and 80
    // give 408180.
    Bytes out = prefix(l, n, extra);
    append(out, new_after(l.subspan(n), extra));
    return out;
  }
  View tail = u.subspan(n);
  // The nonzero test guarantees that new_before finds a string, which is why its result is
  // dereferenced unchecked. Keeping the first n bytes of u puts the key above l, by a larger last
  // byte or by being longer: 80 and 8080 give 807F80.
  if (u[i] >= l[i] && std::ranges::any_of(tail, [](std::uint8_t b) { return b != 0; })) {
    Bytes out = prefix(u, n, extra);
    append(out, *new_before(tail, extra));
    return out;
  }
  if (l[i] < u[i]) return new_between_at(l, u, i, extra);
  return std::nullopt;
}

}  // namespace detail

FractionalIndex::FractionalIndex() : bytes_(default_bytes()) {}

FractionalIndex FractionalIndex::from_bytes(std::vector<std::uint8_t> bytes) {
  return FractionalIndex(std::make_shared<const Bytes>(std::move(bytes)));
}

std::optional<FractionalIndex> FractionalIndex::create(const FractionalIndex* lower, const FractionalIndex* upper) {
  // Without bounds the shared default is returned; make would build an equal key with its own
  // storage.
  if (lower == nullptr && upper == nullptr) return FractionalIndex();
  return make(lower, upper, nullptr, 0);
}

std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly(const FractionalIndex* lower,
                                                                               const FractionalIndex* upper,
                                                                               std::size_t n) {
  // Tested before the bounds, so asking for zero keys between reversed bounds gives an empty list,
  // not none.
  if (n == 0) return std::vector<FractionalIndex>{};
  return spread_all(lower, upper, n, nullptr, 0);
}

std::optional<FractionalIndex> FractionalIndex::new_jitter(const FractionalIndex* lower,
                                                           const FractionalIndex* upper, Rng& rng,
                                                           std::uint8_t jitter) {
  return make(lower, upper, &rng, jitter);
}

std::optional<std::vector<FractionalIndex>> FractionalIndex::generate_n_evenly_jitter(
    const FractionalIndex* lower, const FractionalIndex* upper, std::size_t n, Rng& rng, std::uint8_t jitter) {
  if (n == 0) return std::vector<FractionalIndex>{};
  return spread_all(lower, upper, n, &rng, jitter);
}

FractionalIndex FractionalIndex::jitter(std::vector<std::uint8_t> key, Rng& rng, std::uint8_t jitter) {
  key.reserve(key.size() + 1 + jitter);
  return finish(std::move(key), &rng, jitter);
}

bool operator==(const FractionalIndex& a, const FractionalIndex& b) {
  return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
}

std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b) {
  return std::lexicographical_compare_three_way(a.bytes_->begin(), a.bytes_->end(), b.bytes_->begin(),
                                                b.bytes_->end());
}

std::string FractionalIndex::to_string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes_->size() * 2);
  for (std::uint8_t b : *bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string FractionalIndex::debug() const { return fmt::format("FractionalIndex([{}])", fmt::join(*bytes_, ", ")); }

}  // namespace vesk_fractional_index
