#include "vesk-internal/version/version_vector.h"

#include <algorithm>
#include <random>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

Counter clamp(Counter c) { return c < 0 ? 0 : c; }

Counter clamped(const VersionVector::Map& m, PeerID peer) {
  auto it = m.find(peer);
  return it == m.end() ? 0 : clamp(it->second);
}

// Raises one entry of a version's map to `counter` if it is below, keeping
// the version's print.
void raise_entry(VersionVector::Map& m, std::uint64_t& print, PeerID peer, Counter counter) {
  if (counter <= 0) return;
  auto [it, inserted] = m.emplace(peer, counter);
  if (inserted) {
    print += VersionVector::entry_print(peer, counter);
  } else if (it->second < counter) {
    print += VersionVector::print_step(peer, it->second, counter);
    it->second = counter;
  }
}

}  // namespace

std::optional<Counter> VersionVector::get_slow(PeerID peer) const {
  if (!map_) return std::nullopt;
  auto it = map_->find(peer);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

// Drawn once per process, so that no input can aim at equal prints; made
// on first use, as versions may be built before main.
std::uint64_t VersionVector::print_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

const VersionVector::Map& VersionVector::empty_map() {
  static const Map empty;
  return empty;
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  if (a.same_copy_as(b)) return true;
  // Equal clamped entries give equal prints.
  if (a.print() != b.print()) return false;
  const VersionVector::Map& am = a.map();
  const VersionVector::Map& bm = b.map();
  for (const auto& [peer, c] : am) {
    if (clamp(c) != clamped(bm, peer)) return false;
  }
  for (const auto& [peer, c] : bm) {
    if (clamp(c) != clamped(am, peer)) return false;
  }
  return true;
}

std::partial_ordering VersionVector::partial_cmp(const VersionVector& other) const {
  if (same_copy_as(other)) return std::partial_ordering::equivalent;
  const Map& mine_map = map();
  const Map& their_map = other.map();
  bool all_equal = true, ge = true, le = true;
  auto visit = [&](Counter mine, Counter theirs) {
    if (mine != theirs) all_equal = false;
    if (mine < theirs) ge = false;
    if (mine > theirs) le = false;
  };
  for (const auto& [peer, c] : mine_map) visit(clamp(c), clamped(their_map, peer));
  for (const auto& [peer, c] : their_map) {
    if (!mine_map.contains(peer)) visit(0, clamp(c));
  }
  if (all_equal) return std::partial_ordering::equivalent;
  if (ge) return std::partial_ordering::greater;
  if (le) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

VersionVectorDiff VersionVector::diff(const VersionVector& other) const {
  VersionVectorDiff d;
  if (same_copy_as(other)) return d;
  const Map& mine_map = map();
  const Map& their_map = other.map();
  for (const auto& [peer, c] : mine_map) {
    const Counter mine = clamp(c), theirs = clamped(their_map, peer);
    if (mine > theirs) d.left[peer] = {theirs, mine};
    if (theirs > mine) d.right[peer] = {mine, theirs};
  }
  for (const auto& [peer, c] : their_map) {
    if (mine_map.contains(peer)) continue;
    if (clamp(c) > 0) d.right[peer] = {0, clamp(c)};
  }
  return d;
}

VersionVector VersionVector::intersection(const VersionVector& other) const {
  // Symmetric: the smaller side is walked, which is what a version of a
  // few peers met with one of many costs.
  const Map& small = size() <= other.size() ? map() : other.map();
  const Map& large = size() <= other.size() ? other.map() : map();
  VersionVector out;
  for (const auto& [peer, c] : small) {
    auto it = large.find(peer);
    if (it == large.end()) continue;
    const Counter m = std::min(clamp(c), clamp(it->second));
    if (m > 0) put(out.own(), out.print_, peer, m);
  }
  return out;
}

bool VersionVector::includes_id(ID id) const {
  if (id.counter < 0 || !map_ || map_->empty()) return false;
  auto it = map_->find(id.peer);
  return it != map_->end() && id.counter < it->second;
}

bool VersionVector::includes_all_of(const VersionVector& other) const {
  if (same_copy_as(other)) return true;
  const Map& mine = map();
  for (const auto& [peer, c] : other.map())
    if (c > 0 && clamped(mine, peer) < c) return false;
  return true;
}

void VersionVector::extend_to_include_vv(std::span<const std::pair<PeerID, Counter>> pairs) {
  last_ = nullptr;
  if (pairs.empty()) return;
  Map& m = own();
  for (const auto& [peer, c] : pairs) raise_entry(m, print_, peer, c);
}

void VersionVector::extend_to_include_vv(const VersionVector& other) {
  if (&other == this || same_copy_as(other) || other.empty()) return;
  last_ = nullptr;
  Map& m = own();
  for (const auto& [peer, c] : other.map()) raise_entry(m, print_, peer, c);
}

void VersionVector::write(support::record::Writer& w) const {
  // By peer: the map's own order follows the process's hash seed, and
  // equal versions must give equal bytes.
  std::vector<std::pair<PeerID, Counter>> entries(begin(), end());
  std::sort(entries.begin(), entries.end());
  w.seq_len(entries.size());
  for (const auto& [peer, c] : entries) {
    w.u64(peer);
    w.i32(c);
  }
}

std::vector<std::uint8_t> VersionVector::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  write(w);
  return out;
}

support::Result<VersionVector> VersionVector::read(support::record::Reader& r) {
  auto n = r.usize();
  if (!n) return std::unexpected(std::move(n).error());
  VersionVector vv;
  // The count comes from the input: a hostile one must not size the map.
  if (*n > 0) vv.own().reserve(std::min<std::size_t>(*n, 65'536));
  for (std::size_t i = 0; i < *n; ++i) {
    auto peer = r.u64();
    if (!peer) return std::unexpected(std::move(peer).error());
    auto c = r.i32();
    if (!c) return std::unexpected(std::move(c).error());
    put(vv.own(), vv.print_, *peer, *c);
  }
  return vv;
}

support::Result<VersionVector> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  return read(r);
}

std::string VersionVector::debug(bool pretty) const {
  if (!pretty) {
    std::string out = "VersionVector({";
    bool first = true;
    for (const auto& [peer, c] : map()) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", peer, c);
    }
    return out + "})";
  }
  if (empty()) return "VersionVector(\n    {},\n)";
  std::string out = "VersionVector(\n    {\n";
  for (const auto& [peer, c] : map()) out += fmt::format("        {}: {},\n", peer, c);
  return out + "    },\n)";
}

// ---- ImVersionVector ---------------------------------------------------------

ImVersionVector ImVersionVector::from_vv(const VersionVector& vv) {
  ImVersionVector out;
  for (const auto& [peer, c] : vv) out.insert(peer, c);
  return out;
}

VersionVector ImVersionVector::to_vv() const {
  VersionVector vv;
  for (const auto& [peer, c] : entries()) vv.insert(peer, c);
  return vv;
}

std::optional<Counter> ImVersionVector::get(PeerID peer) const { return trie_.get(peer); }

void ImVersionVector::insert(PeerID peer, Counter counter) { trie_.insert(peer, counter); }

bool ImVersionVector::includes_id(ID id) const {
  if (id.counter < 0 || trie_.empty()) return false;
  auto c = get(id.peer);
  return c && id.counter < *c;
}

std::vector<std::pair<PeerID, Counter>> ImVersionVector::entries() const { return trie_.entries(); }

}  // namespace vesk_internal
