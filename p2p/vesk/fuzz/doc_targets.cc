// fuzz-doc's document targets: whole blobs as a peer sends them (updates
// and every kind of snapshot), imported into a fresh document and into one
// that already has history, and snapshots started as documents of their
// own. Mutations reseal the checksum so that they reach the body readers;
// the plain byte mutations exercise the header.
#include <algorithm>

#include "fuzz/target.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"

namespace vesk_fuzz {

using namespace vesk_internal;
using vesk_common::ContainerType;
using vesk_common::VeskValue;

namespace {

const ContainerID kText = ContainerID::new_root("t", ContainerType::Text);
const ContainerID kList = ContainerID::new_root("l", ContainerType::List);
const ContainerID kMap = ContainerID::new_root("m", ContainerType::Map);
const ContainerID kCounter = ContainerID::new_root("c", ContainerType::Counter);

// Two documents of fixed peers with a short concurrent history of every
// kind the local edits reach, the second merged into the first.
struct Docs {
  VeskDoc a, b;
  Docs() {
    a.inner()->peer->store(11);
    b.inner()->peer->store(22);
    const auto edit = [](VeskDoc& d, testing::LocalOps ops) {
      (void)testing::local_edit(d, std::move(ops));
    };
    edit(a, {{kText, ListOp{RawListInsertText{"héllo", 5, 0}}},
             {kMap, MapSet{"k", VeskValue::String("v")}}});
    edit(b, {{kList, ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::Double(2.5)}, 0}}},
             {kCounter, RawCounter{3}}});
    (void)a.import_with_history_mode(*b.export_(ExportMode::all_updates()), InternalString(), 0);
    edit(a, {{kText, ListOp{RawListInsertText{"!", 1, 5}}},
             {kMap, MapSet{"k", std::nullopt}},
             {kList, ListOp{RawListInsert{{VeskValue::Bool(true)}, 1}}}});
    edit(b, {{kMap, MapSet{"x", VeskValue::I64(-7)}}});
  }
};

const Docs& docs() {
  static const Docs d;
  return d;
}

Bytes blob_of(const VeskDoc& doc, const ExportMode& mode) {
  VeskDoc d = doc;
  auto r = d.export_(mode);
  return r ? *r : Bytes{};
}

// A document holding the first peer's first change only.
VeskDoc with_history() {
  VeskDoc d;
  VeskDoc a = docs().a;
  auto first = a.export_(ExportMode::updates_in_range({IdSpan{11, {0, 6}}}));
  if (first) (void)d.import_with_history_mode(*first, InternalString(), 0);
  return d;
}

// What an accepted document must still do: export a snapshot and updates
// that fresh documents take back with the same version.
Verdict round_trip(VeskDoc& doc, const char* what) {
  auto snap = doc.export_(ExportMode::snapshot());
  if (!snap)
    return finding(std::string(what) +
                   ": its snapshot cannot be written: " + snap.error().message());
  auto again = VeskDoc::from_snapshot(*snap);
  if (!again)
    return finding(std::string(what) + ": its own snapshot is refused: " + again.error().message());
  if (!(again->oplog_vv() == doc.oplog_vv()))
    return finding(std::string(what) + ": its snapshot holds another version");
  auto updates = doc.export_(ExportMode::all_updates());
  if (!updates)
    return finding(std::string(what) +
                   ": its updates cannot be written: " + updates.error().message());
  VeskDoc fresh;
  auto r = fresh.import_with_history_mode(*updates, InternalString(), 0);
  if (!r)
    return finding(std::string(what) + ": its own updates are refused: " + r.error().message());
  return Outcome::Accepted;
}

}  // namespace

std::vector<Bytes> doc_updates_seeds() {
  const Docs& d = docs();
  return {blob_of(d.a, ExportMode::all_updates()), blob_of(d.b, ExportMode::all_updates()),
          blob_of(d.a, ExportMode::updates(VeskDoc(d.b).oplog_vv()))};
}

std::vector<Bytes> doc_snapshot_seeds() {
  const Docs& d = docs();
  VeskDoc a = d.a;
  const Frontiers latest = a.oplog_frontiers();
  return {blob_of(d.a, ExportMode::snapshot()), blob_of(d.b, ExportMode::snapshot()),
          blob_of(d.a, ExportMode::shallow_snapshot(latest)),
          blob_of(d.a, ExportMode::state_only(std::nullopt))};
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
  if (!r) return Outcome::Refused;
  if (auto v = round_trip(fresh, "an imported document"); !v) return v;
  return Outcome::Accepted;
}

Verdict run_doc_snapshot(ByteView input) {
  auto doc = VeskDoc::from_snapshot(input);
  VeskDoc old = with_history();
  (void)old.import_with_history_mode(input, InternalString(), 0);
  if (!doc) return Outcome::Refused;
  if (auto v = round_trip(*doc, "a document from a snapshot"); !v) return v;
  return Outcome::Accepted;
}

}  // namespace vesk_fuzz
