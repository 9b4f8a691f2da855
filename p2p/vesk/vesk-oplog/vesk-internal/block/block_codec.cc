/*
 * Turns a run of changes by one peer into the bytes of a change block and back. Encoding writes a
 * row and a value for each op while registers number the peers, keys, containers and positions
 * met, and then builds the sections that depend on those registers. Decoding reads the record, the
 * header, the keys and containers, and last the ops, whose values and delete starts are matched to
 * rows by order alone. The header object keeps the tables decoded into it, so the lighter readers
 * and `parse_block` share that work. `parse_block` accepts the ops only if their lengths fill the
 * header's counter ranges exactly.
 */
#include "vesk-internal/block/block_codec.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "strevel/columnar.h"
#include "support/log.h"
#include "support/record/record.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/block/container_arena.h"
#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-internal/block/position_arena.h"
#include "vesk-internal/block/value_codec.h"

namespace vesk_internal {

namespace {

using vesk_common::ContainerType;
using vesk_common::panic;
using vesk_common::VeskError;
using K = ContainerType::Kind;

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
// This peer together with `kDeletedRootCounter` is reserved as the parent of deleted tree nodes;
// the reader takes a tree op with that parent for a delete.
constexpr std::uint64_t kDeletedRootPeer = std::numeric_limits<std::uint64_t>::max();
constexpr Counter kDeletedRootCounter = std::numeric_limits<Counter>::max();
constexpr std::string_view kLogTarget = "vesk_internal::oplog::block";
// Every op is estimated at one byte or more and the change store cuts
// blocks at 4096 estimated bytes, so its blocks hold at most this many ops.
constexpr std::size_t kOpsOfAFullBlock = 4096;

std::unexpected<VeskError> corrupt() { return std::unexpected(VeskError::DecodeDataCorruptionError()); }

// The part of a sequence delete that its row cannot hold: the ID where the deleted run starts and
// the signed length. The length in the op's row is unsigned, so the direction of the delete is
// kept only here. There is one entry for each delete, in op order.
struct DeleteStartRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int64_t len = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&DeleteStartRow::peer_idx>,
                                   strevel::DeltaRleColumn<&DeleteStartRow::counter>,
                                   strevel::DeltaRleColumn<&DeleteStartRow::len>>;
};

struct StringHash {
  std::size_t operator()(const std::string& s) const noexcept { return vesk_common::fast_hash_str(s); }
};

// The four tables of the writer; peer and key indices are shared by every
// section of the block.
struct Registers {
  ValueRegister<PeerID> peers;
  ValueRegister<InternalString> keys;
  ValueRegister<ContainerID> cids;
  ValueRegister<std::string, StringHash> positions;
};

// The raw bytes as a string. Strings compare as unsigned bytes, so a set of these keys is sorted
// in the byte order of the positions.
std::string position_key(const FractionalIndex& p) {
  const auto b = p.as_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_list_like(ContainerType t) { return t.kind() == K::List || t.kind() == K::MovableList; }

// The row, value and delete start of one op.
void encode_op(const Op& op, const ContainerID& cid, Registers& reg, ValueWriter& values,
               std::vector<EncodedOp>& rows, std::vector<DeleteStartRow>& deletes) {
  EncodedOp row;
  row.container_index = static_cast<std::uint32_t>(reg.cids.register_value(cid));
  const ContainerType type = cid.container_type();
  // Writes the value and its row together. Each op passes here once, so the nth value belongs to
  // the nth row and no offset has to be stored.
  auto put = [&](std::int32_t prop, const OwnedValue& v, std::uint32_t len) {
    row.prop = prop;
    row.value_type = values.write(v);
    row.len = len;
    rows.push_back(row);
  };
  const InnerContent& c = op.content;
  if (const auto* list = c.as_list()) {
    std::visit(
        [&](const auto& l) {
          using T = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<T, ListInsert>) {
            if (!is_list_like(type)) panic("InternalError: a value insert outside a list container");
            put(static_cast<std::int32_t>(l.pos), OwnedValue::Value(VeskValue::List(l.slice.to_vec())),
                static_cast<std::uint32_t>(l.slice.len()));
          } else if constexpr (std::is_same_v<T, ListInsertText>) {
            if (!vesk_common::is_valid_utf8(l.slice.bytes())) panic("InternalError: a text slice is not UTF-8");
            put(static_cast<std::int32_t>(l.pos), OwnedValue::Str(std::string(l.slice.as_str())), l.unicode_len);
          } else if constexpr (std::is_same_v<T, DeleteSpanWithId>) {
            // Must be pushed in the same order as the rows, since the reader pairs a `DeleteSeq`
            // row with the next unused entry.
            deletes.push_back({reg.peers.register_value(l.id_start.peer), l.id_start.counter, l.span.signed_len});
            put(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(l.span.pos))),
                OwnedValue::of_kind(OwnedValue::Kind::DeleteSeq), static_cast<std::uint32_t>(l.span.len()));
          } else if constexpr (std::is_same_v<T, ListMove>) {
            // The destination goes into the row and the source position into the value; the reader
            // puts them back the same way.
            put(static_cast<std::int32_t>(l.to),
                OwnedValue::ListMove({l.from, reg.peers.register_value(l.elem_id.peer), l.elem_id.lamport}), 1);
          } else if constexpr (std::is_same_v<T, ListSet>) {
            put(0, OwnedValue::ListSet({reg.peers.register_value(l.elem_id.peer), l.elem_id.lamport, l.value}), 1);
          } else if constexpr (std::is_same_v<T, StyleStart>) {
            // The value stores the length of the range, not its end: a style from 3 to 8 has
            // property 3 and length 5, and the reader adds the two.
            put(static_cast<std::int32_t>(l.start), OwnedValue::Mark({l.end - l.start, l.key, l.value, l.info}), 1);
          } else {
            // This op has no position, so the property is 0, but it still covers one counter and
            // needs its own row.
            put(0, OwnedValue(), 1);
          }
        },
        list->variant());
    return;
  }
  if (const auto* m = c.as_map()) {
    if (type.kind() != K::Map) panic("InternalError: a map op outside a map container");
    const auto key = static_cast<std::int32_t>(reg.keys.register_value(m->key));
    // A missing value means that the key is deleted. It has its own kind so that it stays apart
    // from a key set to a null value.
    put(key, m->value ? OwnedValue::Value(*m->value) : OwnedValue::of_kind(OwnedValue::Kind::DeleteOnce), 1);
    return;
  }
  if (const auto* t = c.as_tree()) {
    if (type.kind() != K::Tree) panic("InternalError: a tree op outside a tree container");
    RawTreeMove m;
    m.subject_peer_idx = reg.peers.register_value(t->target.peer);
    m.subject_cnt = t->target.counter;
    if (t->kind == TreeOp::Kind::Delete) {
      // A delete is written as a move below the reserved root. Position index 0 is only a filler,
      // which the reader never looks up for a delete.
      m.parent_peer_idx = reg.peers.register_value(kDeletedRootPeer);
      m.parent_cnt = kDeletedRootCounter;
      m.position_idx = 0;
    } else {
      // `encode_block` has already registered this position, so the call only finds its index and
      // the sorted order of the table holds.
      m.position_idx = reg.positions.register_value(position_key(*t->position));
      m.is_parent_null = !t->parent;
      if (t->parent) {
        m.parent_peer_idx = reg.peers.register_value(t->parent->peer);
        m.parent_cnt = t->parent->counter;
      }
    }
    put(0, OwnedValue::RawTree(m), 1);
    return;
  }
  const auto* f = c.as_future();
  if (const double* d = f->as_counter()) {
    // Small whole numbers are cheaper as integers.
    const bool whole = std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) <= 134217727.0;
    // A counter step of 3.0 is written as the integer 3 and turned back into a double by the
    // reader; 0.5 stays a float.
    put(0, whole ? OwnedValue::I64(static_cast<std::int64_t>(*d)) : OwnedValue::F64(*d), 1);
    return;
  }
  const UnknownOp* u = f->as_unknown();
  put(u->prop, *u->value, 1);
}

Bytes encode_cids(const Registers& reg, ValueRegister<InternalString>& keys, ValueRegister<PeerID>& peers) {
  return encoding::ContainerArena::from_containers(reg.cids.values(), peers, keys).encode();
}

}  // namespace

// `changes` must not be empty and must run in counter order, because the ranges of the block are
// taken from the first and last change alone. Ops are encoded first since they fill the registers;
// a section that lists a register is written once nothing more can be added to it.
Bytes encode_block(std::span<const Change> changes, const SharedArena& arena) {
  if (changes.empty()) panic("Empty block");
  Registers reg;
  // Registered before anything else, so the block's own peer has index 0.
  reg.peers.register_value(changes.front().id.peer);

  // The positions are collected in a first pass and numbered in sorted order, so that neighbours
  // in the table tend to share long prefixes, which the position table then stores only once.
  // Numbering them as the ops come would lose that.
  std::set<std::string> positions;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      if (const auto* t = op.content.as_tree(); t && t->kind != TreeOp::Kind::Delete) positions.insert(position_key(*t->position));
    }
  }
  for (const std::string& p : positions) reg.positions.register_value(p);

  Bytes values_bytes;
  ValueWriter values(values_bytes, reg.keys);
  std::vector<EncodedOp> rows;
  std::vector<DeleteStartRow> deletes;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      // An op that covers no counter (an empty insert) changes nothing and
      // is not written (the reader skips such rows).
      if (op.atom_len() == 0) continue;
      auto cid = arena.get_container_id(op.container);
      if (!cid) panic("InternalError: an op on a container the arena does not know");
      encode_op(op, *cid, reg, values, rows, deletes);
    }
  }
  // Container records register root names and creator peers, so they are
  // built before the key section and the header are written.
  const Bytes cids = encode_cids(reg, reg.keys, reg.peers);

  Bytes keys;
  support::record::Writer kw(keys);
  // The strings follow each other with no count in front; `decode_keys` reads until the section
  // ends.
  for (const InternalString& k : reg.keys.values()) kw.str(k.as_str());

  Bytes position_bytes;
  // Without positions the section stays empty instead of holding an empty table, and the reader
  // tests for that before it decodes.
  if (reg.positions.size() > 0) {
    std::vector<ByteView> views;
    views.reserve(reg.positions.size());
    for (const std::string& p : reg.positions.values()) views.emplace_back(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    position_bytes = encoding::PositionArena::from_positions(views).encode();
  }
  const Bytes ops = encode_ops(rows);
  const Bytes delete_bytes = deletes.empty() ? Bytes{} : strevel::to_vec(std::span<const DeleteStartRow>(deletes));

  // Built after the ops and the container records, because it takes the peer register that both of
  // them add to.
  EncodedChanges sections = encode_changes(changes, reg.peers);

  const Change& first = changes.front();
  const Change& last = changes.back();
  EncodedBlock b;
  b.counter_start = static_cast<std::uint32_t>(first.id.counter);
  // From the start of the first change to the end of the last, summed in 64 bits: a first change
  // at 10 and a last one at 17 with 7 atoms give 17 + 7 - 10 = 14.
  b.counter_len = static_cast<std::uint32_t>(std::int64_t{last.id.counter} + static_cast<std::int64_t>(last.atom_len()) -
                                             first.id.counter);
  b.lamport_start = first.lamport;
  b.lamport_len = last.lamport + static_cast<Lamport>(last.atom_len()) - first.lamport;
  b.n_changes = static_cast<std::uint32_t>(changes.size());
  b.header = sections.header;
  b.change_meta = sections.change_meta;
  b.cids = cids;
  b.keys = keys;
  b.positions = position_bytes;
  b.ops = ops;
  b.delete_id_starts = delete_bytes;
  b.values = values_bytes;

  QIV_INFO(kLogTarget, "Diagnosing EncodedBlock:");
  QIV_INFO(kLogTarget, "  header {} bytes", b.header.size());
  QIV_INFO(kLogTarget, "  change_meta {} bytes", b.change_meta.size());
  QIV_INFO(kLogTarget, "  cids: {} bytes", b.cids.size());
  QIV_INFO(kLogTarget, "  keys: {} bytes", b.keys.size());
  QIV_INFO(kLogTarget, "  positions: {} bytes", b.positions.size());
  QIV_INFO(kLogTarget, "  ops: {} bytes", b.ops.size());
  QIV_INFO(kLogTarget, "  delete_id_starts: {} bytes", b.delete_id_starts.size());
  QIV_INFO(kLogTarget, "  values: {} bytes", b.values.size());
  return b.serialize();
}

// Reads only the four numbers at the front of the block, so a caller can place a block without
// decoding its sections. Both ends of the returned range are exclusive.
vesk_common::VeskResult<BlockRange> decode_block_range(ByteView bytes) {
  ByteView in = bytes;
  std::uint64_t v[4];
  constexpr std::string_view names[] = {"counter start", "counter length", "lamport start", "lamport length"};
  for (int i = 0; i < 4; ++i) {
    auto r = block::read_uleb64(in);
    if (!r) return std::unexpected(VeskError::DecodeError(fmt::format("Failed to read {}: {}", names[i], r.error())));
    v[i] = *r;
  }
  // Each number is bounded before the sums are formed, so the 64-bit additions below cannot wrap.
  // A counter start of 2147483647 with length 1 passes here and is refused by the next test.
  if (v[0] > kI32Max || v[1] > kI32Max || v[2] > 0xFFFFFFFFu || v[3] > 0xFFFFFFFFu) return corrupt();
  if (v[0] + v[1] > static_cast<std::uint64_t>(kI32Max) || v[2] + v[3] > 0xFFFFFFFFu) return corrupt();
  return BlockRange{static_cast<Counter>(v[0]), static_cast<Counter>(v[0] + v[1]), static_cast<Lamport>(v[2]),
                    static_cast<Lamport>(v[2] + v[3])};
}

namespace {

vesk_common::VeskResult<EncodedBlock> read_record(ByteView bytes) {
  auto b = EncodedBlock::deserialize(bytes);
  if (!b) return std::unexpected(VeskError::DecodeError(fmt::format("Decode block error {}", b.error())));
  return *b;
}

vesk_common::VeskResult<void> header_into(const EncodedBlock& b, ChangesBlockHeader& h, HeaderScratch& scratch) {
  // The record holds these as unsigned numbers while counters are signed 32-bit, so larger ones
  // are refused before the header is decoded.
  if (b.counter_start > kI32Max || b.counter_len > kI32Max) return corrupt();
  return decode_changes_header_into(b.header, b.n_changes, b.counter_start, b.counter_len, b.lamport_start,
                                    b.lamport_len, h, scratch);
}

vesk_common::VeskResult<std::shared_ptr<ChangesBlockHeader>> header_of(const EncodedBlock& b) {
  auto h = std::make_shared<ChangesBlockHeader>();
  HeaderScratch scratch;
  if (auto read = header_into(b, *h, scratch); !read) return std::unexpected(std::move(read).error());
  return h;
}

vesk_common::VeskResult<std::vector<ContainerID>> read_cids(ByteView section, const ChangesBlockHeader& h,
                                                            const std::vector<InternalString>& keys) {
  auto table = encoding::ContainerArena::decode(section);
  if (!table) return std::unexpected(std::move(table).error());
  std::vector<ContainerID> out;
  out.reserve(table->containers().size());
  for (const encoding::EncodedContainer& e : table->containers()) {
    auto id = e.as_container_id(keys, h.peers);
    // One bad record fails the whole table: op rows name containers by index, and leaving one out
    // would shift all that follow.
    if (!id) return std::unexpected(std::move(id).error());
    out.push_back(std::move(*id));
  }
  return out;
}

vesk_common::VeskResult<std::vector<Bytes>> read_positions(ByteView section) {
  auto table = encoding::PositionArena::decode(section);
  if (!table) return std::unexpected(std::move(table).error());
  return table->try_parse_to_positions();
}

}  // namespace

vesk_common::VeskResult<std::shared_ptr<ChangesBlockHeader>> decode_header(ByteView bytes) {
  auto b = read_record(bytes);
  if (!b) return std::unexpected(std::move(b).error());
  return header_of(*b);
}

// Does the work of `decode_header` in a header and scratch space owned by the caller, who can use
// them again for the next block.
vesk_common::VeskResult<void> decode_header_into(ByteView bytes, ChangesBlockHeader& h, HeaderScratch& scratch) {
  auto b = read_record(bytes);
  if (!b) return std::unexpected(std::move(b).error());
  return header_into(*b, h, scratch);
}

// Reads length-prefixed UTF-8 strings until the section is used up; an empty section gives an
// empty list. The bytes 1, 'a', 2, 'b', 'c' give "a" and "bc".
vesk_common::VeskResult<std::vector<InternalString>> decode_keys(ByteView section) {
  std::vector<InternalString> out;
  ByteView in = section;
  while (!in.empty()) {
    auto len = block::read_uleb64(in);
    // The length must be tested before `first`, which requires that many bytes to be there.
    if (!len || *len > in.size()) return corrupt();
    const auto text = in.first(static_cast<std::size_t>(*len));
    if (!vesk_common::is_valid_utf8(text)) return corrupt();
    out.emplace_back(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    in = in.subspan(text.size());
  }
  return out;
}

// Makes sure that the header has its keys and containers, and decodes only what is missing. A
// header passed in is filled in place and returned; for null a new one is decoded from the block.
// Keys come first because the records of root containers index them.
vesk_common::VeskResult<std::shared_ptr<ChangesBlockHeader>> decode_cids(ByteView bytes,
                                                                         std::shared_ptr<ChangesBlockHeader> header) {
  auto b = read_record(bytes);
  if (!b) return std::unexpected(std::move(b).error());
  if (!header) {
    auto h = header_of(*b);
    if (!h) return std::unexpected(std::move(h).error());
    header = std::move(*h);
  }
  const std::vector<InternalString>* keys = header->keys.get();
  if (!keys) {
    auto k = decode_keys(b->keys);
    if (!k) return std::unexpected(std::move(k).error());
    // `set` returns the stored list. The pointer has to refer to that one, as `k` ends with this
    // block.
    keys = &header->keys.set(std::move(*k));
  }
  if (!header->cids.get()) {
    auto c = read_cids(b->cids, *header, *keys);
    if (!c) return std::unexpected(std::move(c).error());
    header->cids.set(std::move(*c));
  }
  return header;
}

// Lists the counter and container index of each style start, using the op rows without reading any
// value. The list is stored in `header`, which must not be null, and the returned pointer leads
// into it; a later call gets the stored list at once.
vesk_common::VeskResult<const std::vector<std::pair<Counter, std::uint32_t>>*> decode_style_starts(
    ByteView bytes, const std::shared_ptr<ChangesBlockHeader>& header) {
  if (const auto* done = header->style_starts.get()) return done;
  auto b = read_record(bytes);
  if (!b) return std::unexpected(std::move(b).error());
  auto filled = decode_cids(bytes, header);
  if (!filled) return std::unexpected(std::move(filled).error());
  const auto& cids = *header->cids.get();
  auto ops = EncodedOpsIter::open(b->ops);
  if (!ops) return std::unexpected(std::move(ops).error());
  // Guards the read of the first counter just below.
  if (header->counters.empty()) return corrupt();
  // The same row bound and counter steps as parse_block.
  const std::size_t max_ops = kOpsOfAFullBlock + bytes.size();
  std::vector<std::pair<Counter, std::uint32_t>> starts;
  std::int64_t counter = header->counters[0];
  std::size_t rows = 0;
  for (;;) {
    auto row = ops->next();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    const EncodedOp& r = **row;
    if (r.container_index >= cids.size()) return corrupt();
    if (++rows > max_ops) return corrupt();
    // Skipped before the type is looked at, as `parse_block` leaves such rows out too.
    if (r.len == 0) continue;
    const ContainerType type = cids[r.container_index].container_type();
    // The value kind marks a style only in a text container; an unknown container may hold the
    // same kind with no such meaning.
    if (!type.is_unknown() && type.kind() == ContainerType::Kind::Text &&
        value_kind_from_u8(r.value_type) == OwnedValue::Kind::MarkStart) {
      starts.emplace_back(static_cast<Counter>(counter), r.container_index);
    }
    // Rows store lengths, not counters, so the running sum gives each op its counter: from 10,
    // rows of length 5, 1 and 1 start at 10, 15 and 16.
    counter += r.len;
    if (counter > kI32Max) return corrupt();
  }
  return &header->style_starts.set(std::move(starts));
}

// Each kind of op has its own test. Kinds without a branch, such as `ListSet`, have no position to
// test and pass.
vesk_common::VeskResult<void> check_positions(const InnerListOp& op) {
  constexpr std::int64_t M = kMaxSequencePosition;
  bool ok = true;
  if (const auto* i = op.as<ListInsert>()) {
    ok = static_cast<std::int64_t>(i->pos) < M;
  } else if (const auto* t = op.as<ListInsertText>()) {
    ok = t->pos < M;
  } else if (const auto* d = op.as<DeleteSpanWithId>()) {
    const std::int64_t pos = d->span.pos, len = d->span.signed_len;
    // A positive length covers `pos` up to `pos + len - 1`, a negative one runs back from `pos` to
    // `pos + len + 1`. At position 5, length 3 touches 5 to 7 and length -3 touches 5 down to 3;
    // both ends must lie inside the limit.
    if (len > 0) {
      ok = pos >= 0 && pos < M && pos + len - 1 < M;
    } else if (len < 0) {
      ok = pos >= 0 && pos < M && pos + len + 1 >= 0 && pos + len + 1 <= M - 1;
    } else {
      // A delete of nothing is refused, unlike an empty insert.
      ok = false;
    }
  } else if (const auto* m = op.as<ListMove>()) {
    ok = m->from < M && m->to < M;
  } else if (const auto* s = op.as<StyleStart>()) {
    ok = s->start < s->end && s->start < M && s->end < M;
  }
  if (ok) return {};
  return std::unexpected(VeskError::DecodeError(fmt::format("Sequence op position is out of range: {}", op.debug())));
}

namespace {

// Text and list values of one block, shared by its ops.
struct BlockBuffers {
  std::shared_ptr<TextBuffer> text;
  std::size_t text_len = 0;
  std::size_t text_hint = 0;
  std::vector<VeskValue> values;

  // Appends the text and returns its range. When the buffer is full a larger one starts with the
  // same bytes, so offsets go on unchanged, while slices given out before keep the old buffer
  // alive. With a hint of 100 and 95 bytes used, a text of 10 bytes leads to max(100, 10, 200) +
  // 95 = 295 bytes.
  BytesSlice push_text(std::string_view s) {
    if (!text || text_len + s.size() > text->capacity()) {
      auto bigger = std::make_shared<TextBuffer>(std::max({text_hint, s.size(), text ? text->capacity() * 2 : 0}) +
                                                 (text ? text_len : 0));
      if (text_len) std::memcpy(bigger->data(), text->data(), text_len);
      text = std::move(bigger);
    }
    if (!s.empty()) std::memcpy(text->data() + text_len, s.data(), s.size());
    const auto start = static_cast<std::uint32_t>(text_len);
    text_len += s.size();
    return {text, start, static_cast<std::uint32_t>(text_len)};
  }
};

// Counts the bytes that do not continue a character, which for valid UTF-8 is the number of code
// points: "é" has two bytes, the second is a continuation, and the count is 1.
std::size_t unicode_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// An op waiting for the end of the row table. It cannot go into its change at once, because an
// insert of several values is bound to the shared list only when that list is complete. `change`
// is the index of the change it belongs to.
struct DecodedOp {
  std::size_t change = 0;
  Op op{0, {}, InnerContent(InnerListOp(StyleEnd{}))};
  // A multi-value insert: its range in the block's value list.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> values;
};

// The content of one op from its row and value.
vesk_common::VeskResult<InnerContent> decode_op(const ContainerID& cid, OwnedValue value, const EncodedOp& row,
                                                const std::vector<PeerID>& peers,
                                                const std::vector<InternalString>& keys,
                                                const std::vector<Bytes>& positions,
                                                std::optional<strevel::TableIter<DeleteStartRow>>& deletes,
                                                BlockBuffers& buffers, ID op_id,
                                                std::optional<std::pair<std::uint32_t, std::uint32_t>>& values_range) {
  using VK = OwnedValue::Kind;
  const ContainerType type = cid.container_type();
  // Peer indices come from the bytes of the block, so one beyond the table has to end in an error
  // and not in a read out of bounds.
  auto peer_at = [&](std::size_t i) -> std::optional<PeerID> {
    if (i >= peers.size()) return std::nullopt;
    return peers[i];
  };
  auto checked = [](InnerListOp::Variant v) -> vesk_common::VeskResult<InnerContent> {
    InnerListOp op(std::move(v));
    if (auto r = check_positions(op); !r) return std::unexpected(std::move(r).error());
    return InnerContent(std::move(op));
  };
  // Takes the next entry of the delete starts. A delete row without an entry left, or in a block
  // without that section, is corruption. The position comes from the row, the signed length from
  // the entry.
  auto delete_op = [&]() -> vesk_common::VeskResult<InnerContent> {
    if (!deletes) return corrupt();
    auto next = deletes->next();
    if (!next) return std::unexpected(next.error().to_vesk());
    if (!*next) return corrupt();
    const DeleteStartRow& d = **next;
    auto peer = peer_at(static_cast<std::size_t>(d.peer_idx));
    if (!peer) return corrupt();
    return checked(DeleteSpanWithId{{*peer, d.counter}, {row.prop, d.len}});
  };
  // Handled before the switch: the property and the value are kept as read, so that `encode_op`
  // can write the op out again without understanding it.
  if (type.is_unknown()) return InnerContent(FutureInnerContent::Unknown(row.prop, std::move(value)));
  switch (type.kind()) {
    case K::Text:
      if (value.kind() == VK::Str) {
        const std::string& s = *value.get<std::shared_ptr<const std::string>>();
        // The length is counted from the text and not copied from the row, so that the comparison
        // of the two in `parse_block` can find a mismatch.
        return checked(ListInsertText{buffers.push_text(s), static_cast<std::uint32_t>(unicode_count(s)),
                                      static_cast<std::uint32_t>(row.prop)});
      }
      if (value.kind() == VK::DeleteSeq) return delete_op();
      if (value.kind() == VK::MarkStart) {
        const MarkStart& m = value.get<MarkStart>();
        // Added in 64 bits, since in 32 bits the end could wrap: property 10 with length
        // 4294967290 makes 4294967300, which would become 4.
        if (row.prop < 0 || std::uint64_t(row.prop) + m.len > 0xFFFFFFFFu) return corrupt();
        return checked(StyleStart{static_cast<std::uint32_t>(row.prop), static_cast<std::uint32_t>(row.prop) + m.len,
                                  m.key, m.value, m.info});
      }
      if (value.kind() == VK::Null) return InnerContent(InnerListOp(StyleEnd{}));
      return corrupt();
    case K::Map: {
      // The property is a key index here. The sign is tested first because a negative number would
      // turn into a huge one in the cast.
      if (row.prop < 0 || static_cast<std::size_t>(row.prop) >= keys.size()) return corrupt();
      const InternalString& key = keys[static_cast<std::size_t>(row.prop)];
      if (value.kind() == VK::DeleteOnce) return InnerContent(MapSet{key, std::nullopt});
      if (value.kind() == VK::VeskValue) return InnerContent(MapSet{key, value.get<VeskValue>()});
      return corrupt();
    }
    case K::List:
    case K::MovableList:
      if (value.kind() == VK::VeskValue) {
        const auto* list = value.get<VeskValue>().as_list();
        if (!list) return corrupt();
        const auto pos = static_cast<std::size_t>(static_cast<std::int64_t>(row.prop));
        // A single value is kept in the slice itself. Any other count takes a range of the block's
        // shared list.
        if (list->size() == 1) return checked(ListInsert{ValueSlice::single(list->items()[0]), pos});
        const std::size_t start = buffers.values.size();
        if (start + list->size() > 0xFFFFFFFFu) panic("too many values in one change block");
        buffers.values.insert(buffers.values.end(), list->items().begin(), list->items().end());
        // With 3 values already in the list, an insert of 4 gets the range 3 to 7.
        values_range = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(buffers.values.size())};
        // The range is bound to the block's value list once all ops are read.
        auto placeholder = ValueSlice::range(std::make_shared<ValueSlice::List>(), values_range->first, values_range->second);
        // The position is tested on an op with a one-value slice, because the range of the
        // placeholder points into a list that is still empty.
        if (auto r = check_positions(InnerListOp(ListInsert{ValueSlice::single(VeskValue()), pos})); !r) {
          return std::unexpected(std::move(r).error());
        }
        return InnerContent(InnerListOp(ListInsert{std::move(placeholder), pos}));
      }
      if (value.kind() == VK::DeleteSeq) return delete_op();
      if (type.kind() == K::MovableList && value.kind() == VK::ListMove) {
        const auto& m = value.get<ListMoveValue>();
        // `from_idx` is the index of the element's peer, while `from` is the position the element
        // moves from.
        auto peer = peer_at(m.from_idx);
        if (!peer) return corrupt();
        return checked(ListMove{static_cast<std::uint32_t>(m.from), {static_cast<Lamport>(m.lamport), *peer},
                                static_cast<std::uint32_t>(row.prop)});
      }
      if (type.kind() == K::MovableList && value.kind() == VK::ListSet) {
        const auto& s = value.get<ListSetValue>();
        auto peer = peer_at(s.peer_idx);
        if (!peer) return corrupt();
        return checked(ListSet{{s.lamport, *peer}, s.value});
      }
      return corrupt();
    case K::Tree: {
      if (value.kind() != VK::RawTreeMove) return corrupt();  // TreeMove never occurs in a change block
      const RawTreeMove& m = value.get<RawTreeMove>();
      auto subject = peer_at(m.subject_peer_idx);
      if (!subject) return corrupt();
      const TreeID target{*subject, m.subject_cnt};
      std::optional<TreeID> parent;
      if (!m.is_parent_null) {
        auto p = peer_at(m.parent_peer_idx);
        if (!p) return corrupt();
        parent = TreeID{*p, m.parent_cnt};
      }
      // Must come before the position lookup. A delete carries position index 0 even when the
      // block has no positions at all, and the lookup would refuse it.
      if (parent && parent->peer == kDeletedRootPeer && parent->counter == kDeletedRootCounter) {
        return InnerContent(std::make_shared<const TreeOp>(TreeOp::remove(target)));
      }
      if (m.position_idx >= positions.size()) return corrupt();
      auto position = FractionalIndex::from_bytes(positions[m.position_idx]);
      // Whether a node is created or moved is not stored but follows from the IDs: the op {42, 7}
      // creates the node {42, 7}, while the same op on {42, 3} moves it.
      const bool create = target.peer == op_id.peer && target.counter == op_id.counter;
      return InnerContent(std::make_shared<const TreeOp>(create ? TreeOp::create(target, parent, std::move(position))
                                                                : TreeOp::move(target, parent, std::move(position))));
    }
    case K::Counter:
      if (value.kind() == VK::I64) return InnerContent(FutureInnerContent::Counter(static_cast<double>(value.get<std::int64_t>())));
      if (value.kind() == VK::F64) return InnerContent(FutureInnerContent::Counter(value.get<double>()));
      return corrupt();
    case K::Unknown: break;
  }
  return corrupt();
}

}  // namespace

// Reads a whole block into changes, with its containers registered in `arena`. `header` must not
// be null and must come from the same bytes; its keys and containers are filled in on the way. An
// error returns no changes, but containers registered up to then stay in the arena, so undoing
// them falls to the caller, through the arena's checkpoint.
vesk_common::VeskResult<std::vector<Change>> parse_block(ByteView bytes, const std::shared_ptr<ChangesBlockHeader>& header,
                                                         SharedArena& arena) {
  auto rec = read_record(bytes);
  if (!rec) return std::unexpected(std::move(rec).error());
  const EncodedBlock& b = *rec;
  const std::size_t n = b.n_changes;
  // `n` is a claim made by the bytes and sizes the vectors below, so it is first held against the
  // size of the header section: a million changes with a header of ten bytes end here.
  if (n == 0 || b.header.size() < n - 1 || header->n_changes != n) return corrupt();
  auto meta = decode_change_meta(b.change_meta, n);
  if (!meta) return std::unexpected(std::move(meta).error());
  auto filled = decode_cids(bytes, header);
  if (!filled) return std::unexpected(std::move(filled).error());
  const auto& keys = *header->keys.get();
  const auto& cids = *header->cids.get();
  std::vector<Bytes> positions;
  if (!b.positions.empty()) {
    auto p = read_positions(b.positions);
    if (!p) return std::unexpected(std::move(p).error());
    positions = std::move(*p);
  }
  auto ops = EncodedOpsIter::open(b.ops);
  if (!ops) return std::unexpected(std::move(ops).error());
  std::optional<strevel::TableIter<DeleteStartRow>> deletes;
  if (!b.delete_id_starts.empty()) {
    auto d = strevel::iter_from_bytes<DeleteStartRow>(b.delete_id_starts);
    if (!d) return std::unexpected(d.error().to_vesk());
    deletes = std::move(*d);
  }

  std::vector<Change> changes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // `counters` has n + 1 entries and the last is the end of the block, so change i covers
    // `counters[i]` up to, but not including, `counters[i + 1]`.
    changes[i].id = {header->peer, header->counters[i]};
    changes[i].lamport = header->lamports[i];
    changes[i].deps = header->deps[i];
    changes[i].timestamp = meta->timestamps[i];
    changes[i].commit_msg = meta->commit_msgs[i];
  }

  BlockBuffers buffers;
  // The text comes out of the value section, so the size of that section is a fair first size for
  // the buffer and tends to spare later growth.
  buffers.text_hint = b.values.size();
  ValueReader values(b.values, keys);
  std::vector<DecodedOp> decoded;
  // Runs let a few bytes stand for any number of rows, and an op can take
  // no value bytes, so the claimed counter range does not bound the ops:
  // a block may hold what a full block of the store holds, or one op for
  // each of its bytes, whichever is more.
  const std::size_t max_ops = kOpsOfAFullBlock + bytes.size();
  std::int64_t counter = header->counters[0];
  // The change that the next op falls into. With counters 0, 0, 7 the first change is empty, so
  // the loop below moves `k` to 1 before any op is read.
  std::size_t k = 0;
  std::size_t rows = 0;
  // Changes without ops cover no counter.
  while (k < n && counter >= header->counters[k + 1]) ++k;
  for (;;) {
    auto row = ops->next();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    const ID op_id{header->peer, static_cast<Counter>(counter)};
    // Values have no offsets, so each row has to read its own, even a row that is left out further
    // down; otherwise later rows would get the wrong values.
    auto value = values.read((*row)->value_type, op_id);
    if (!value) return std::unexpected(std::move(value).error());
    if ((*row)->container_index >= cids.size()) return corrupt();
    const ContainerID& cid = cids[(*row)->container_index];
    DecodedOp d;
    auto content = decode_op(cid, std::move(*value), **row, header->peers, keys, positions, deletes, buffers, op_id,
                             d.values);
    if (!content) return std::unexpected(std::move(content).error());
    // An op whose content disagrees with its row's length would shift the
    // counters of every later op.
    if (content->atom_len() != (*row)->len) return corrupt();
    // `k` reaches `n` when the last change is full. Any row after that is refused, an empty one
    // included.
    if (k >= n) return corrupt();
    if (++rows > max_ops) return corrupt();
    // An empty insert covers no counter and changes nothing: read and
    // checked as any op, then left out, as the writer leaves it out.
    if ((*row)->len == 0) continue;
    d.change = k;
    d.op = Op{static_cast<Counter>(counter), arena.register_container(cid), std::move(*content)};

    decoded.push_back(std::move(d));
    // With counters 0, 7, 14, an op of length 6 leaves the counter at 6 in change 0, and one of
    // length 1 then brings it to 7 and moves `k` to 1. A length of 2 would end at 8, beyond the
    // change, and is refused.
    counter += (*row)->len;
    if (counter > kI32Max) return corrupt();
    // An op may not run past the end of its change.
    if (counter > header->counters[k + 1]) return corrupt();
    while (k < n && counter >= header->counters[k + 1]) ++k;
  }
  // The ops must cover the block exactly.
  if (counter != header->counters[n]) return corrupt();

  std::shared_ptr<ValueSlice::List> block_values;
  if (!buffers.values.empty() || std::any_of(decoded.begin(), decoded.end(), [](const DecodedOp& d) { return d.values; })) {
    // The list lives as long as any op that shares it, so spare capacity is given back first.
    buffers.values.shrink_to_fit();
    block_values = std::make_shared<ValueSlice::List>(std::move(buffers.values));
  }
  std::vector<std::pair<ContainerIdx, ContainerIdx>> created;
  for (DecodedOp& d : decoded) {
    if (d.values) {
      // Replaces the placeholder by the same range over the finished list; the position is carried
      // over.
      d.op.content = InnerContent(InnerListOp(ListInsert{ValueSlice::range(block_values, d.values->first, d.values->second),
                                                         d.op.content.as_list()->as<ListInsert>()->pos}));
    }
    // Runs after the range is bound, since the placeholder's empty list could show no children,
    // and before the op is moved into its change.
    d.op.content.visit_created_children([&](const ContainerID& child) {
      created.emplace_back(arena.register_container(child), d.op.container);
    });
    changes[d.change].push_op(std::move(d.op));
  }
  // The arena learns the parents of the containers these ops create, so
  // that a container found through its creating op has its parent known;
  // a container named as its own ancestor would stop every depth lookup.
  // A link the arena knows stays: these bytes may yet be refused, or trimmed
  // as a second claim on ops already held, and an undone import does not
  // bring an old link back; only an accepted change moves a container.
  std::erase_if(created, [&arena](const std::pair<ContainerIdx, ContainerIdx>& link) {
    return arena.get_registered_parent(link.first).kind != ParentLink::Kind::Unknown;
  });
  // If one op creates A inside B and another creates B inside A, neither link is recorded and the
  // block is refused.
  if (!arena.try_set_parents(created)) {
    return std::unexpected(
        VeskError::DecodeError("Decode block error: created containers form a cycle of parents"));
  }
  for (Change& c : changes) c.ops.shrink_to_fit();
  return changes;
}

}  // namespace vesk_internal
