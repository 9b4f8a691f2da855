// fuzz-doc's op-log targets: change blocks (whole and by section),
// change-store images (whole and by entry), version vectors and frontiers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fuzz/histories.h"
#include "support/record/leb128.h"
#include "fuzz/target.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/testing/every_kind.h"
#include "vesk-internal/dag/app_dag.h"
#include "vesk-internal/store/change_store.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_fuzz {

using namespace vesk_internal;
using support::SharedBytes;

namespace {

// What a change is, apart from its op contents.
std::string summary(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    // Dependencies are sorted, so two changes that list the same ones in another order give the
    // same text.
    out += fmt::format("{}@{} l{} d{} t{} m{} ops{} len{}", c.id.counter, c.id.peer, c.lamport,
                       fmt::join(c.deps.sorted_ids(), ","), c.timestamp,
                       c.commit_msg ? *c.commit_msg : std::string("-"), c.ops.size(), c.atom_len());
    for (const Op& op : c.ops) out += fmt::format(" {}+{}", op.counter, op.atom_len());
    out += ";";
  }
  return out;
}

// Parses `bytes` in `arena`.
vesk_common::VeskResult<std::vector<Change>> parse(ByteView bytes, SharedArena& arena) {
  auto h = decode_header(bytes);
  // A header error is passed on as it is, so the caller reports the reader's own message.
  if (!h) return std::unexpected(std::move(h).error());
  return parse_block(bytes, *h, arena);
}

// The store takes the changes, writes them out and reads its own image and
// updates back. Changes without ops are left out, as an import leaves them:
// they change nothing, and a block of nothing cannot be written.
Verdict check_store(const std::vector<Change>& changes, SharedArena& arena) {
  // The ops name their containers by index into `arena`, so the store that takes them must be
  // built on the same one.
  ChangeStore store = ChangeStore::new_mem(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  VersionVector vv;
  Frontiers frontiers;
  bool from_zero = true;
  for (const Change& c : changes) {
    if (c.ops.empty()) continue;
    // A peer with no end recorded yet must begin at counter 0. If the first change of a peer
    // starts at 5, the history has a gap before it and from_zero is cleared.
    if (vv.get(c.id.peer).value_or(0) == 0 && c.id.counter != 0) from_zero = false;
    vv.insert(c.id.peer, c.ctr_end());
    frontiers.update_frontiers_on_new_change(c.id_last(), c.deps);
    store.insert_change_inner(c, true, false, nullptr);
  }
  // Every change was without ops, so there is nothing to write.
  if (vv.empty()) return Outcome::Accepted;
  std::vector<std::uint8_t> body;
  if (auto r = store.export_blocks_from({}, {}, vv, body); !r) {
    return finding("exporting parsed changes failed: " + r.error().message());
  }
  // The body is a run of blocks, each after its length as LEB128. Reading the length moves `rest`
  // past it, so the bound check compares with what follows: after a length of 3 at least three
  // bytes must remain, or first() would reach past the end.
  std::span<const std::uint8_t> rest(body);
  while (!rest.empty()) {
    auto len = support::leb128::read_unsigned<std::uint64_t>(rest, support::leb128::Length::Any);
    if (!len || *len > rest.size()) return finding("an export's block lengths do not fit it");
    // Each block gets a store and an arena of its own, so it has to be readable without anything
    // an earlier block registered.
    ChangeStore other =
        ChangeStore::new_mem(SharedArena(), std::make_shared<std::atomic<std::int64_t>>(0));
    auto back = other.decode_update_block(ChangesBlockBytes(SharedBytes::copy_of(rest.first(*len))), {});
    if (!back) return finding("an exported block is refused: " + back.error().message());
    rest = rest.subspan(*len);
  }
  auto image = store.encode_all(vv, frontiers);
  if (!image) return finding("the store cannot write its image: " + image.error().message());
  ChangeStore again =
      ChangeStore::new_mem(SharedArena(), std::make_shared<std::atomic<std::int64_t>>(0));
  // The result is only kept here, since whether a refusal is a finding depends on the check that
  // follows.
  auto imported = again.import_all(*image);
  // A history that does not start at counter 0, or depends on ops it does
  // not hold, is refused as incomplete.
  bool closed = from_zero;
  // A dependency is held if its counter lies below the end recorded for its peer: with an end of
  // 10, counter 9 is held and 10 is not. A change that was left out for having no ops, yet names a
  // dependency, clears the flag too.
  for (const Change& c : changes) {
    for (const ID& d : c.deps.ids())
      closed = closed && !c.ops.empty() && d.counter < vv.get(d.peer).value_or(0);
  }
  if (closed && !imported)
    return finding("the store refuses its own image: " + imported.error().message());
  return Outcome::Accepted;
}

}  // namespace

// Encodes the test fixture's changes once together and once cut to the first change, then adds the
// blocks of the histories, so mutation starts from both small and full blocks.
std::vector<Bytes> block_seeds() {
  std::vector<Bytes> out;
  const testing::EveryKind kinds;
  out.push_back(encode_block(kinds.changes, kinds.arena));
  out.push_back(encode_block(std::span(kinds.changes).first(1), kinds.arena));
  for (const Bytes& b : history_blocks()) out.push_back(b);
  return out;
}

// Takes the envelope apart, changes one section or one of its numbers, and serializes it again, so
// the edit reaches the section readers. Input that is no envelope gets plain byte edits instead.
Bytes mutate_block_sections(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  auto env = EncodedBlock::deserialize(input);
  if (!env) return mutate_bytes(input, rng, corpus);
  // Each section edited on its own, so that the envelope stays readable.
  ByteView* sections[] = {
      &env->header, &env->change_meta,      &env->cids,  &env->keys, &env->positions,
      &env->ops,    &env->delete_id_starts, &env->values};
  // Draws 0 to 7 pick a section; 8, one past the last, picks the envelope's numbers.
  const std::size_t which = rng.below(std::size(sections) + 1);
  // The section is a view, so the edited bytes must live until serialize() has read them; declared
  // inside the branch they would be gone by then.
  Bytes edited;
  if (which == std::size(sections)) {
    std::uint32_t* numbers[] = {&env->counter_start, &env->counter_len, &env->lamport_start,
                                &env->lamport_len, &env->n_changes};
    std::uint32_t& n = *numbers[rng.below(std::size(numbers))];
    static constexpr std::uint32_t kEdges[] = {0, 1, 2, 4096, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // The other half of the draws moves the number by -2 to +2. It is unsigned, so 1 moved by -2
    // becomes 0xFFFFFFFF.
    n = rng.one_in(2) ? kEdges[rng.below(std::size(kEdges))]
                      : n + static_cast<std::uint32_t>(rng.below(5)) - 2;
  } else {
    // No corpus is passed on, because its members are whole inputs and not single sections.
    edited = mutate_bytes(*sections[which], rng, {});
    *sections[which] = edited;
  }
  return env->serialize();
}

// Runs the block readers on the input, then sends what was parsed through writer and reader again
// and on to check_store. Input the readers turn down is Refused; a finding means they disagree
// with each other or with the writer.
Verdict run_block(ByteView input) {
  (void)decode_block_range(input);
  // Results of the range, node and container id readers are dropped; these calls only have to
  // return on any input.
  if (auto b = ChangesBlock::from_bytes(SharedBytes::copy_of(input))) (void)b->iter_dag_nodes();
  SharedArena arena;
  auto h = decode_header(input);
  if (!h) return Outcome::Refused;
  (void)decode_cids(input, *h);
  auto changes = parse_block(input, *h, arena);
  if (!changes) return Outcome::Refused;
  for (std::size_t k = 0; k < changes->size(); ++k) {
    const Change& c = (*changes)[k];
    // The header holds one counter more than there are changes, so entry k + 1 is the end of
    // change k. With counters 0, 3, 7 the second change must start at 3 and end at 7. A change
    // without ops is held to its start alone.
    if (c.id.counter != (*h)->counters[k] ||
        (!c.ops.empty() && c.ctr_end() != (*h)->counters[k + 1])) {
      return finding("a parsed change disagrees with its header: " + c.debug());
    }
    for (const Op& op : c.ops) (void)arena.get_depth(op.container);
  }
  // What the reader took, the writer writes without aborting, and the
  // reader takes that back unchanged.
  const Bytes again = encode_block(*changes, arena);
  // Parsing into the same arena keeps the container indices of `back` valid for the second
  // encode_block below.
  auto back = parse(again, arena);
  if (!back) return finding("the reader refuses the writer's block: " + back.error().message());
  if (summary(*back) != summary(*changes)) {
    return finding("a block changed on its way through the writer: " + summary(*changes) +
                   " became " + summary(*back));
  }
  // The second writing is compared with the first and not with the input, so an input may spell
  // its changes differently from the writer. Op contents, which summary() leaves out, are covered
  // here through their bytes.
  if (const Bytes twice = encode_block(*back, arena); twice != again) {
    auto a = EncodedBlock::deserialize(again);
    auto b = EncodedBlock::deserialize(twice);
    std::string where;
    // Sections are listed only if both envelopes can be read; a difference in the envelope's
    // numbers alone names no section.
    if (a && b) {
      const char* names[] = {"header", "change_meta",      "cids",  "keys", "positions",
                             "ops",    "delete_id_starts", "values"};
      const ByteView sa[] = {a->header, a->change_meta,      a->cids,  a->keys, a->positions,
                             a->ops,    a->delete_id_starts, a->values};
      const ByteView sb[] = {b->header, b->change_meta,      b->cids,  b->keys, b->positions,
                             b->ops,    b->delete_id_starts, b->values};
      for (int i = 0; i < 8; ++i) {
        // The form of std::equal with both ends also tells sections of different length apart.
        if (!std::equal(sa[i].begin(), sa[i].end(), sb[i].begin(), sb[i].end())) {
          where += fmt::format(" {}: [{:02x}] / [{:02x}]", names[i], fmt::join(sa[i], " "),
                               fmt::join(sb[i], " "));
        }
      }
    }
    return finding("writing a block again gives other bytes:" + where);
  }
  return check_store(*changes, arena);
}

std::vector<Bytes> image_seeds() {
  return history_images();
}

// Loads the image into a key-value store, changes one entry and exports it again, so the edit sits
// inside an image that is written anew. Wherever a step fails, the raw input gets byte edits
// instead.
Bytes mutate_image_entries(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  vesk_kv_store::MemKvStore kv;
  // One input in eight is edited as raw bytes even if it can be read, so the image's own framing
  // is exercised too.
  if (rng.one_in(8) || !kv.import_all(SharedBytes::copy_of(input)))
    return mutate_bytes(input, rng, corpus);
  std::vector<std::pair<SharedBytes, SharedBytes>> entries;
  auto it = kv.scan(vesk_kv_store::Bound::unbounded(), vesk_kv_store::Bound::unbounded());
  if (!it) return mutate_bytes(input, rng, corpus);
  for (;;) {
    auto e = (*it)->next();
    // An error ends the scan just as the last entry does; the entries read so far are used.
    if (!e || !*e) break;
    entries.push_back(**e);
  }
  if (entries.empty()) return mutate_bytes(input, rng, corpus);
  const auto& [key, value] = entries[rng.below(entries.size())];
  switch (rng.below(5)) {
    case 0:
      (void)kv.remove(key);
      break;
    case 1: {
      // The entry again under a nearby key.
      Bytes k(key.begin(), key.end());
      mutate_once(k, rng);
      // The original entry stays beside the new one. If the edit emptied the key, nothing is set.
      if (!k.empty()) kv.set(k, value);
      break;
    }
    case 2:
      // Values under keys of any other length fall through to the plain byte edits.
      if (key.size() == 12) {
        kv.set(key, SharedBytes(mutate_block_sections(value.span(), rng, {})));
        break;
      }
      [[fallthrough]];
    default:
      kv.set(key, SharedBytes(mutate_bytes(value.span(), rng, {})));
  }
  auto out = kv.export_all();
  if (!out) return mutate_bytes(input, rng, corpus);
  return Bytes(out->begin(), out->end());
}

// Imports the image, asks the dag about versions in it, then exports and writes it again. After
// the import succeeds, damage inside a block may make lookups and the export fail, but the store
// has to report it consistently.
Verdict run_image(ByteView input) {
  SharedArena arena;
  ChangeStore store = ChangeStore::new_mem(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  // Set before any depth is looked up, since the arena may need the store to find a container's
  // creator.
  arena.set_creator_resolver(store.creator_resolver());
  auto r = store.import_all(SharedBytes::copy_of(input));
  if (!r) return Outcome::Refused;

  AppDag dag(store);
  FastSnapshotVersion version{r->frontiers, r->vv, std::nullopt, {}};
  // A start is present for a shallow image, and the dag then needs both its version vector and its
  // frontiers.
  if (r->start) {
    version.start_vv = r->start->first;
    version.start_frontiers = r->start->second;
  }
  // The image itself was taken, so this is no refusal; without a version in the dag the lookups
  // below are skipped.
  if (!dag.set_version_by_fast_snapshot_import(version)) return Outcome::Accepted;
  // Lookups may meet a damaged block and report it; none may abort.
  std::vector<ID> ids;
  for (const auto& [peer, end] : r->vv) {
    // An end of 0 or less has no last op, and end - 1 would be negative.
    if (end <= 0) continue;
    // Each peer gives its last op and the first one kept: an end of 10 with a start of 4 gives
    // counters 9 and 4.
    ids.push_back({peer, end - 1});
    ids.push_back(
        {peer, std::max<Counter>(r->start ? r->start->first.get(peer).value_or(0) : 0, 0)});
  }
  for (ID id : ids) {
    (void)dag.try_get(id);
    (void)dag.try_get_lamport(id);
  }
  for (ID a : ids) {
    for (ID b : ids) (void)dag.try_does_id_cover(a, b);
  }
  (void)dag.try_frontiers_to_vv(r->frontiers);
  (void)dag.try_vv_to_frontiers(r->vv);
  (void)try_shrink_frontiers(r->frontiers, dag);
  // Each peer adds two ids, so a single peer with ops is enough to get here.
  if (ids.size() >= 2) {
    (void)dag.try_find_meet_and_mode(Frontiers(ids.front()), Frontiers(ids.back()));
    (void)dag.try_latest_single_head_critical_version(Frontiers(ids.front()), r->frontiers);
  }
  // The visitor runs under the store's lock; depths, which may ask the
  // store for creators, are looked up after.
  std::vector<ContainerIdx> containers;
  store.visit_all_changes([&](const Change& c) {
    for (const Op& op : c.ops) containers.push_back(op.container);
  });
  for (ContainerIdx c : containers) (void)arena.get_depth(c);

  // A history whose every block parses exports, and what it exports reads.
  std::vector<std::uint8_t> body;
  const VersionVector trimmed = r->start ? r->start->first : VersionVector{};
  auto exported = store.export_blocks_from({}, trimmed, r->vv, body);
  // The export and the store's damage report must agree both ways: success with a reported block
  // is a finding, and so is a failure without one.
  if (exported && !store.corrupt_block_error()) {
    return finding("an export succeeded although a block is damaged");
  }
  if (!exported && store.corrupt_block_error()) {
    return finding("an intact history does not export: " + exported.error().message());
  }
  // This is required even if a damaged block made the export fail: the store must still write an
  // image that it can read back.
  auto image = store.encode_all(r->vv, r->frontiers);
  if (!image)
    return finding("an imported store cannot write its image: " + image.error().message());
  ChangeStore again =
      ChangeStore::new_mem(SharedArena(), std::make_shared<std::atomic<std::int64_t>>(0));
  if (auto back = again.import_all(*image); !back) {
    return finding("an image written again is refused: " + back.error().message());
  }
  return Outcome::Accepted;
}

std::vector<Bytes> version_vector_seeds() {
  std::vector<Bytes> out;
  out.push_back(VersionVector{}.encode());
  // Edge entries: a zero counter, the largest peer id with the largest counter, and a negative
  // counter.
  out.push_back(VersionVector{{1, 5}, {2, 0}, {~PeerID{0}, 0x7FFFFFFF}, {9, -3}}.encode());
  VersionVector many;
  for (PeerID p = 0; p < 40; ++p)
    many.insert(p * 0x9E3779B97F4A7C15ULL, static_cast<Counter>(p * 1000));
  out.push_back(many.encode());
  return out;
}

// Decodes, encodes and decodes again. Entries are compared, not the input's bytes, so an input
// written in another form can still be accepted.
Verdict run_version_vector(ByteView input) {
  auto vv = VersionVector::decode(input);
  if (!vv) return Outcome::Refused;
  const auto bytes = vv->encode();
  auto back = VersionVector::decode(bytes);
  if (!back) return finding("a written version vector is refused: " + back.error().message());
  if (!back->same_entries(*vv))
    return finding("a version vector changed on its way back: " + vv->debug());
  // The two vectors hold the same entries but may have been filled in a different order, which
  // must not show in the bytes.
  if (back->encode() != bytes)
    return finding("equal version vectors give other bytes: " + vv->debug());
  return Outcome::Accepted;
}

std::vector<Bytes> frontiers_seeds() {
  return {Frontiers().encode(), Frontiers(ID{3, 9}).encode(),
          Frontiers::from_ids({{1, 5}, {2, 0}, {~PeerID{0}, 0x7FFFFFFF}}).encode()};
}

Verdict run_frontiers(ByteView input) {
  auto f = Frontiers::decode(input);
  if (!f) return Outcome::Refused;
  const auto bytes = f->encode();
  auto back = Frontiers::decode(bytes);
  if (!back) return finding("written frontiers are refused: " + back.error().message());
  // Both the value and its bytes have to survive, measured against the first writing and not the
  // input.
  if (*back != *f || back->encode() != bytes)
    return finding("frontiers changed on their way back: " + f->debug());
  return Outcome::Accepted;
}

}  // namespace vesk_fuzz
