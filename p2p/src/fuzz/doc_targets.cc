// fuzz-doc's document targets: whole blobs as a peer sends them (updates
// and every kind of snapshot), imported into a fresh document and into one
// that already has history, snapshots started as documents of their own,
// pairs of updates imported into two replicas in both orders, and runs of
// small messages taken one at a time in two orders. What an
// import accepts passes the checks of doc_checks.h. Mutations reseal the
// checksum so that they reach the body readers; the plain byte mutations
// exercise the header.
#include <fmt/format.h>

#include <algorithm>

#include "fuzz/doc_checks.h"
#include "fuzz/seed_docs.h"
#include "fuzz/target.h"
#include "vesk-internal/doc/doc.h"

namespace vesk_fuzz {

using namespace vesk_internal;

namespace {

Bytes blob_of(const VeskDoc& doc, const ExportMode& mode) {
  VeskDoc d = doc;
  auto r = d.export_(mode);
  return r ? *r : Bytes{};
}

// A document holding the shared beginning of the seed documents.
VeskDoc with_history() {
  VeskDoc d;
  if (auto all = blob_of(seed_docs().base, ExportMode::all_updates()); !all.empty())
    (void)d.import_with_history_mode(all, InternalString(), 0);
  return d;
}

}  // namespace

std::vector<Bytes> doc_updates_seeds() {
  const SeedDocs& d = seed_docs();
  return {blob_of(d.a, ExportMode::all_updates()), blob_of(d.b, ExportMode::all_updates()),
          blob_of(d.b, ExportMode::updates(VeskDoc(d.base).oplog_vv())),
          blob_of(d.a, ExportMode::updates(VeskDoc(d.b).oplog_vv()))};
}

std::vector<Bytes> doc_snapshot_seeds() {
  const SeedDocs& d = seed_docs();
  VeskDoc a = d.a;
  const Frontiers latest = a.oplog_frontiers();
  return {blob_of(d.a, ExportMode::snapshot()),
          blob_of(d.b, ExportMode::snapshot()),
          blob_of(d.a, ExportMode::shallow_snapshot(latest)),
          blob_of(d.a, ExportMode::shallow_snapshot(d.a_before_merge)),
          blob_of(d.a, ExportMode::state_only(std::nullopt)),
          blob_of(d.a, ExportMode::snapshot_at(d.a_before_merge))};
}

// The body mutated, the header's checksum made right again.
Bytes mutate_blob_sealed(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  Bytes out = mutate_bytes(input, rng, corpus);
  if (out.size() < kBlobHeaderLen) return out;
  if (input.size() >= kBlobHeaderLen && !rng.one_in(8))
    std::copy(input.begin(), input.begin() + kBlobHeaderLen, out.begin());
  seal_blob(out);
  return out;
}

Verdict run_doc_updates(ByteView input) {
  VeskDoc fresh;
  auto r = fresh.import_with_history_mode(input, InternalString(), 0);
  VeskDoc old = with_history();
  const VersionVector before = old.oplog_vv();
  auto into_old = old.import_with_history_mode(input, InternalString(), 0);
  if (!into_old && !(old.oplog_vv() == before) &&
      into_old.error().kind() != VeskError::Kind::ImportUpdatesThatDependsOnOutdatedVersion)
    return finding("a refused import changed the version: " + into_old.error().message());
  if (into_old)
    if (auto v = check_imported(old, "a document with history that imported them"); !v) return v;
  if (!r) return Outcome::Refused;
  if (auto v = check_imported(fresh, "an imported document"); !v) return v;
  return Outcome::Accepted;
}

// A snapshot from outside is imported (into a new document and into one
// with history) and checked; `from_snapshot`, which starts a document from
// its own file and reads its history lazily, only has to take or refuse
// the bytes within their budget.
Verdict run_doc_snapshot(ByteView input) {
  (void)VeskDoc::from_snapshot(input);
  VeskDoc fresh;
  auto r = fresh.import_with_history_mode(input, InternalString(), 0);
  VeskDoc old = with_history();
  auto into_old = old.import_with_history_mode(input, InternalString(), 0);
  if (into_old)
    if (auto v = check_imported(old, "a document with history that imported it"); !v) return v;
  if (!r) return Outcome::Refused;
  if (auto v = check_imported(fresh, "a document from a snapshot"); !v) return v;
  return Outcome::Accepted;
}

// Two update blobs in one input: the first one's length (4 bytes, little
// endian), its bytes, then the second one's.
namespace {

struct Pair {
  Bytes first, second;
};

std::optional<Pair> split_pair(ByteView input) {
  if (input.size() < 4) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(input[0]) | std::size_t{input[1]} << 8 |
                        std::size_t{input[2]} << 16 | std::size_t{input[3]} << 24;
  if (n > input.size() - 4) return std::nullopt;
  return Pair{Bytes(input.begin() + 4, input.begin() + 4 + static_cast<std::ptrdiff_t>(n)),
              Bytes(input.begin() + 4 + static_cast<std::ptrdiff_t>(n), input.end())};
}

Bytes join_pair(const Pair& p) {
  const auto n = static_cast<std::uint32_t>(p.first.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), p.first.begin(), p.first.end());
  out.insert(out.end(), p.second.begin(), p.second.end());
  return out;
}

}  // namespace

std::vector<Bytes> doc_pair_seeds() {
  const SeedDocs& d = seed_docs();
  const Bytes a = blob_of(d.a, ExportMode::all_updates());
  const Bytes b = blob_of(d.b, ExportMode::all_updates());
  // B's own edits depend on the beginning, which only A's blob holds.
  const Bytes b_own = blob_of(d.b, ExportMode::updates(VeskDoc(d.base).oplog_vv()));
  const Bytes base = blob_of(d.base, ExportMode::all_updates());
  return {join_pair({a, b}), join_pair({b_own, base}), join_pair({b_own, a})};
}

// One side mutated (now and then both), or replaced by a side of another
// pair, then put together again.
Bytes mutate_pair(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  auto p = split_pair(input);
  if (!p) return mutate_bytes(input, rng, corpus);
  const auto other_side = [&]() -> std::optional<Bytes> {
    if (corpus.empty()) return std::nullopt;
    auto q = split_pair(corpus[rng.below(corpus.size())]);
    if (!q) return std::nullopt;
    return rng.one_in(2) ? q->first : q->second;
  };
  switch (rng.below(8)) {
    case 0:
      if (auto o = other_side()) p->first = std::move(*o);
      break;
    case 1:
      if (auto o = other_side()) p->second = std::move(*o);
      break;
    case 2:
      p->first = mutate_blob_sealed(p->first, rng, {});
      p->second = mutate_blob_sealed(p->second, rng, {});
      break;
    default:
      if (rng.one_in(2)) {
        p->first = mutate_blob_sealed(p->first, rng, {});
      } else {
        p->second = mutate_blob_sealed(p->second, rng, {});
      }
  }
  return join_pair(*p);
}

Verdict run_doc_pair(ByteView input) {
  auto p = split_pair(input);
  if (!p) return Outcome::Refused;
  VeskDoc one, two;
  // How each import went: "ok", or the refusal's message.
  const auto put = [](VeskDoc& d, const Bytes& blob) -> std::string {
    auto r = d.import_with_history_mode(blob, InternalString(), 0);
    return r ? "ok" : r.error().message();
  };
  const std::string one_first = put(one, p->first);
  const std::string one_second = put(one, p->second);
  const std::string two_second = put(two, p->second);
  const std::string two_first = put(two, p->first);
  if (one_first != "ok" && one_second != "ok" && two_first != "ok" && two_second != "ok")
    return Outcome::Refused;
  // Blobs that give one op id two contents cannot both be taken: the one
  // that comes first wins, and the replicas hold what they were given.
  // Where each blob fared the same in both orders, they must agree.
  const bool same_outcomes = (one_first == "ok") == (two_first == "ok") &&
                             (one_second == "ok") == (two_second == "ok");
  const std::string x = doc_digest(one);
  const std::string y = doc_digest(two);
  if (same_outcomes && x != y)
    return finding(fmt::format(
        "two replicas that imported the same updates in two orders differ (first then second: "
        "{}, {}; second then first: {}, {}): {} and {}",
        one_first, one_second, two_second, two_first, x.substr(0, 2000), y.substr(0, 2000)));
  if (auto v = check_imported(one, "a replica that imported both"); !v) return v;
  return Outcome::Accepted;
}

// Messages in one input: their count (one byte), then each one's length
// (4 bytes, little endian) and bytes.
namespace {

std::optional<std::vector<Bytes>> split_messages(ByteView input) {
  if (input.empty()) return std::nullopt;
  std::vector<Bytes> out;
  std::size_t at = 1;
  for (std::size_t i = 0; i < input[0]; ++i) {
    if (input.size() - at < 4) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(input[at]) | std::size_t{input[at + 1]} << 8 |
                          std::size_t{input[at + 2]} << 16 | std::size_t{input[at + 3]} << 24;
    at += 4;
    if (n > input.size() - at) return std::nullopt;
    out.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                     input.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

Bytes join_messages(const std::vector<Bytes>& messages) {
  Bytes out{static_cast<std::uint8_t>(std::min<std::size_t>(messages.size(), 255))};
  for (std::size_t i = 0; i < out[0]; ++i) {
    const auto n = static_cast<std::uint32_t>(messages[i].size());
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    out.insert(out.end(), messages[i].begin(), messages[i].end());
  }
  return out;
}

// A peer's edits since the beginning, cut into `pieces` messages.
std::vector<Bytes> cut(const VeskDoc& doc, PeerID peer, std::size_t pieces) {
  const Counter from = VeskDoc(seed_docs().base).oplog_vv().get(peer).value_or(0);
  const Counter to = VeskDoc(doc).oplog_vv().get(peer).value_or(0);
  std::vector<Bytes> out;
  const Counter step = std::max<Counter>(1, (to - from + static_cast<Counter>(pieces) - 1) / static_cast<Counter>(pieces));
  for (Counter c = from; c < to; c += step)
    out.push_back(blob_of(doc, ExportMode::updates_in_range({IdSpan{peer, {c, std::min(to, c + step)}}})));
  return out;
}

}  // namespace

std::vector<Bytes> doc_messages_seeds() {
  const SeedDocs& d = seed_docs();
  std::vector<Bytes> seeds;
  for (const std::size_t pieces : {4, 8}) {
    const std::vector<Bytes> a = cut(d.a, 11, pieces), b = cut(d.b, 22, pieces);
    std::vector<Bytes> both;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size()) both.push_back(a[i]);
      if (i < b.size()) both.push_back(b[i]);
    }
    seeds.push_back(join_messages(both));
  }
  return seeds;
}

// One message mutated, swapped with another, dropped, or taken from
// another input.
Bytes mutate_messages(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  auto m = split_messages(input);
  if (!m || m->empty()) return mutate_bytes(input, rng, corpus);
  const std::size_t i = rng.below(m->size());
  switch (rng.below(8)) {
    case 0:
      std::swap((*m)[i], (*m)[rng.below(m->size())]);
      break;
    case 1:
      if (m->size() > 1) m->erase(m->begin() + static_cast<std::ptrdiff_t>(i));
      break;
    case 2:
      if (!corpus.empty())
        if (auto other = split_messages(corpus[rng.below(corpus.size())]); other && !other->empty())
          (*m)[i] = (*other)[rng.below(other->size())];
      break;
    default:
      (*m)[i] = mutate_blob_sealed((*m)[i], rng, {});
  }
  return join_messages(*m);
}

// The messages one at a time onto the beginning, in their order and the
// other way round: changes concurrent with what a replica holds go into
// the trackers its last import left.
Verdict run_doc_messages(ByteView input) {
  auto m = split_messages(input);
  if (!m || m->empty()) return Outcome::Refused;
  VeskDoc forth = with_history(), back = with_history();
  std::vector<bool> forth_ok, back_ok(m->size());
  for (const Bytes& message : *m)
    forth_ok.push_back(forth.import_with_history_mode(message, InternalString(), 0).has_value());
  for (std::size_t i = m->size(); i-- > 0;)
    back_ok[i] = back.import_with_history_mode((*m)[i], InternalString(), 0).has_value();
  if (std::none_of(forth_ok.begin(), forth_ok.end(), [](bool ok) { return ok; })) return Outcome::Refused;
  // As with pairs: where each message fared the same in both orders, the
  // two replicas must agree.
  if (forth_ok == back_ok) {
    const std::string x = doc_digest(forth);
    const std::string y = doc_digest(back);
    if (x != y)
      return finding(fmt::format("two replicas that took the same messages one at a time in two orders differ: {} and {}",
                                 x.substr(0, 2000), y.substr(0, 2000)));
  }
  if (auto v = check_imported(forth, "a replica that took the messages one at a time"); !v) return v;
  return Outcome::Accepted;
}

}  // namespace vesk_fuzz
