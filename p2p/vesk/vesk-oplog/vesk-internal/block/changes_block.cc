/*
 * Moves a block between its encoded and parsed forms and answers range and causal-graph questions
 * from whichever form it holds. A block loaded with from_bytes starts as bytes, with its ranges
 * taken from the header. From there ensure_changes adds the parsed list beside the bytes,
 * changes_mut gives up the bytes so the list can be edited, and to_bytes goes back to bytes,
 * encoding only when none are left. BlockChangeRef and RichOp read the parsed list, so a loaded
 * block must go through ensure_changes before they are used.
 */
#include "vesk-internal/block/changes_block.h"

#include <algorithm>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"
#include "vesk-internal/block/block_codec.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;
using vesk_common::VeskError;

// Clones the block when there is another holder. The clone is shallow: its change list and bytes
// are still shared with the old block, so callers replace those members instead of editing through
// them, and changes_mut checks the list's own count.
void make_unique(std::shared_ptr<ChangesBlock>& block) {
  if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
}

std::string changes_list_debug(const std::vector<Change>& changes) {
  std::string out = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) out += (i ? ", " : "") + changes[i].debug();
  return out + "]";
}

// Whether `next` continues `last` as one causal-graph run.
bool continues(const DagNodeSeed& last, const DagNodeSeed& next) {
  if (last.has_successor || last.peer != next.peer) return false;
  // Summed in 64 bits so that a run ending near the top of the counter range does not wrap. A run
  // with cnt 0 and len 4 is continued only by cnt 4.
  if (std::int64_t{last.cnt} + static_cast<std::int64_t>(last.len) != next.cnt) return false;
  const auto dep = next.deps.as_single();
  // A change that also depends on another peer has no single dependency and must start a node of
  // its own, since a node records dependencies for its first atom only.
  if (!dep || dep->peer != next.peer) return false;
  return std::uint64_t{last.lamport} + last.len == next.lamport;
}

// Joins the seed to the last node or appends it. Seeds must arrive in counter order, because only
// the last node is compared.
void push_seed(std::vector<DagNodeSeed>& out, DagNodeSeed seed) {
  if (!out.empty() && continues(out.back(), seed)) {
    DagNodeSeed& last = out.back();
    // The earlier test looked only at the dependency's peer; this one checks its counter. A run
    // with cnt 0 and len 4 has last id 3, and a seed at 4 must depend on exactly that.
    const ID last_id{last.peer, static_cast<Counter>(last.cnt + static_cast<std::int64_t>(last.len) - 1)};
    if (*seed.deps.as_single() != last_id) panic("assertion failed: a merged node depends on the last id of its run");
    last.len += seed.len;
    // The run now ends where the seed ended, so the seed's flag decides whether a later change may
    // extend it.
    last.has_successor = seed.has_successor;
    return;
  }
  out.push_back(std::move(seed));
}

}  // namespace

// Const although it fills the cell, which copies of these bytes share, so one decode serves them
// all. A failure leaves the cell empty, and the next call decodes again.
vesk_common::VeskResult<void> ChangesBlockBytes::ensure_header() const {
  if (header_->get()) return {};
  auto h = decode_header(bytes_.span());
  if (!h) return std::unexpected(std::move(h).error());
  header_->set(std::move(*h));
  return {};
}

const std::shared_ptr<ChangesBlockHeader>& ChangesBlockBytes::header() const {
  const auto* h = header_->get();
  if (!h) panic("InternalError: the block header was not decoded");
  return *h;
}

vesk_common::VeskResult<std::vector<Change>> ChangesBlockBytes::parse(SharedArena& arena) const {
  if (auto r = ensure_header(); !r) return std::unexpected(std::move(r).error());
  return parse_block(bytes_.span(), header(), arena);
}

// A failed parse returns before any member is changed, so the content stays as it was. The
// returned pointer refers to the list owned by this content and must not be kept past a to_bytes
// call, which lets go of that list.
vesk_common::VeskResult<std::vector<Change>*> ChangesBlockContent::changes_mut(SharedArena& arena) {
  switch (state) {
    case State::Changes: break;
    case State::Bytes: {
      auto parsed = bytes->parse(arena);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      changes = std::make_shared<std::vector<Change>>(std::move(*parsed));
      break;
    }
    case State::Both: break;
  }
  // The list may be shared with an older copy of the block: copy it first.
  if (changes.use_count() != 1) changes = std::make_shared<std::vector<Change>>(*changes);
  state = State::Changes;
  bytes.reset();
  return changes.get();
}

std::string ChangesBlockContent::debug() const {
  switch (state) {
    case State::Changes: return "ChangesBlockContent::Changes(" + changes_list_debug(*changes) + ")";
    case State::Bytes: return "ChangesBlockContent::Bytes";
    case State::Both: return "ChangesBlockContent::Both(" + changes_list_debug(*changes) + ")";
  }
  return {};
}

vesk_common::VeskResult<ChangesBlock> ChangesBlock::from_bytes(support::SharedBytes bytes) {
  ChangesBlockBytes b(std::move(bytes));
  if (auto r = b.ensure_header(); !r) return std::unexpected(std::move(r).error());
  const ChangesBlockHeader& h = *b.header();
  // The counters are the start of each change followed by the end of the last one, so a single
  // change already needs two entries.
  if (h.counters.size() < 2) return std::unexpected(VeskError::DecodeError("Decode block error: missing counters"));
  if (h.lamports.empty()) return std::unexpected(VeskError::DecodeError("Decode block error: missing lamports"));
  // Lamports have no closing entry, so the end is the last start plus the last change's length.
  // With counters 0, 4, 8, 12 and lamports 0, 4, 8 the length is 4 and the end is 12.
  const auto last_len = static_cast<std::uint32_t>(h.counters[h.counters.size() - 1] - h.counters[h.counters.size() - 2]);
  Lamport end = 0;
  // Both numbers come from the input. A wrapped sum would give a range that ends before it starts,
  // so it is refused here.
  if (__builtin_add_overflow(h.lamports.back(), last_len, &end)) {
    return std::unexpected(VeskError::DecodeError("Decode block error: lamport overflow"));
  }
  ChangesBlock block;
  block.peer = h.peer;
  block.counter_range = {h.counter, h.counters.back()};
  block.lamport_range = {h.lamports.front(), end};
  block.estimated_size = b.bytes().size();
  block.flushed = true;
  block.content.state = ChangesBlockContent::State::Bytes;
  block.content.bytes = std::move(b);
  return block;
}

// Peer and ranges are read from the first and last change alone, so the list must belong to one
// peer and be in counter and Lamport order.
ChangesBlock ChangesBlock::from_changes(std::vector<Change> changes, std::size_t estimated_size) {
  if (changes.empty()) panic("Empty block");
  ChangesBlock block;
  // These refer into the list, so everything needed from them is read before the list is moved
  // into the content.
  const Change& first = changes.front();
  const Change& last = changes.back();
  block.peer = first.id.peer;
  block.counter_range = {first.id.counter, last.ctr_end()};
  block.lamport_range = {first.lamport, last.lamport + static_cast<Lamport>(last.atom_len())};
  block.estimated_size = estimated_size;
  block.flushed = false;
  block.content.state = ChangesBlockContent::State::Changes;
  block.content.changes = std::make_shared<std::vector<Change>>(std::move(changes));
  return block;
}

vesk_common::VeskResult<void> ChangesBlock::ensure_changes(std::shared_ptr<ChangesBlock>& block, SharedArena& arena) {
  if (block->content.state != ChangesBlockContent::State::Bytes) return {};
  // Parsing comes before the clone, so on failure the caller's pointer still names the same
  // unchanged block.
  auto parsed = block->content.bytes->parse(arena);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  make_unique(block);
  block->content.state = ChangesBlockContent::State::Both;
  block->content.changes = std::make_shared<std::vector<Change>>(std::move(*parsed));
  // Taken after the parse, so that whatever parsing added to the arena is included.
  block->parsed_extent = arena.extent();
  return {};
}

ChangesBlockBytes ChangesBlock::to_bytes(std::shared_ptr<ChangesBlock>& block, const SharedArena& arena) {
  switch (block->content.state) {
    case ChangesBlockContent::State::Bytes: return *block->content.bytes;
    case ChangesBlockContent::State::Both: {
      // These bytes are still exact, so they are handed back without encoding. The copy shares
      // buffer and decoded header with the block.
      ChangesBlockBytes b = *block->content.bytes;
      make_unique(block);
      block->content.state = ChangesBlockContent::State::Bytes;
      block->content.changes.reset();
      return b;
    }
    case ChangesBlockContent::State::Changes: break;
  }
  ChangesBlockBytes b(support::SharedBytes(encode_block(*block->content.changes, arena)));
  // Decoding at once fills the shared header cell for later readers such as iter_dag_nodes, and
  // stops the program if the encoder wrote something the decoder refuses.
  if (!b.ensure_header()) panic("InternalError: a freshly encoded block does not decode");
  make_unique(block);
  block->content.state = ChangesBlockContent::State::Bytes;
  block->content.changes.reset();
  block->content.bytes = b;
  return b;
}

std::vector<DagNodeSeed> ChangesBlock::iter_dag_nodes() const {
  std::vector<DagNodeSeed> out;
  if (content.state == ChangesBlockContent::State::Bytes) {
    if (!content.bytes->ensure_header()) panic("InternalError: the header of a loaded block does not decode");
    const ChangesBlockHeader& h = *content.bytes->header();
    // Reading entry i + 1 relies on the counters having one entry more than there are changes: 0,
    // 4, 8 describe two changes of length 4.
    for (std::size_t i = 0; i < h.n_changes; ++i) {
      push_seed(out, {h.peer, h.counters[i], h.lamports[i], h.deps[i], false,
                      static_cast<std::size_t>(h.counters[i + 1] - h.counters[i])});
    }
    return out;
  }
  for (const Change& c : *content.changes) push_seed(out, {c.id.peer, c.id.counter, c.lamport, c.deps, false, c.atom_len()});
  return out;
}

std::string ChangesBlock::debug() const {
  vesk_common::DebugStruct s("ChangesBlock", false);
  s.field("peer", fmt::to_string(peer));
  s.field("counter_range", fmt::format("({}, {})", counter_range.first, counter_range.second));
  s.field("lamport_range", fmt::format("({}, {})", lamport_range.first, lamport_range.second));
  s.field("estimated_size", fmt::to_string(estimated_size)).field("flushed", flushed ? "true" : "false");
  s.field("content", content.debug());
  s.field("parsed_extent", parsed_extent ? fmt::format("Some(ArenaExtent {{ containers: {}, str_bytes: {} }})",
                                                       parsed_extent->containers, parsed_extent->str_bytes)
                                         : std::string("None"));
  return s.finish();
}

// Both conditions are checked once here because dereferencing does not check them again. The share
// held by the reference also makes a later to_bytes on the block clone it instead of dropping the
// list in use.
BlockChangeRef::BlockChangeRef(std::shared_ptr<const ChangesBlock> block, std::size_t index)
    : block_(std::move(block)), index_(index) {
  if (!block_->is_parsed()) panic("InternalError: a change reference into an unparsed block");
  if (index_ >= block_->content.changes->size()) panic("InternalError: a change reference beyond its block");
}

std::optional<BlockOpRef> BlockChangeRef::get_op_with_counter(Counter counter) const {
  const Change& c = **this;
  // The end is exclusive: a change covering [4, 8) accepts counters 4 to 7 and gives nothing for
  // 8.
  if (counter >= c.ctr_end() || counter < c.id.counter) return std::nullopt;
  const std::size_t i = c.op_index_at_or_after(counter);
  if (i >= c.ops.size()) return std::nullopt;
  return BlockOpRef{block_, index_, i};
}

Op RichOp::sliced() const {
  if (start == 0 && end == op.atom_len()) return op;
  return op.slice(start, end);
}

RichOpBlockIter RichOp::new_iter_by_cnt_range(std::shared_ptr<const ChangesBlock> block, std::size_t change_index,
                                              Counter start, Counter end) {
  if (!block->is_parsed()) panic("InternalError: rich ops of an unparsed block");
  if (change_index >= block->content.changes->size()) panic("InternalError: a change index beyond its block");
  // The starting op is looked up while the block is still held here, before it is moved into the
  // iterator.
  const std::size_t first = (*block->content.changes)[change_index].op_index_at_or_after(start);
  return RichOpBlockIter(std::move(block), change_index, start, end, first);
}

std::optional<RichOp> RichOpBlockIter::next() {
  const Change& c = (*block_->content.changes)[change_index_];
  while (op_index_ < c.ops.size()) {
    const Op& op = c.ops[op_index_++];
    const auto len = static_cast<std::int64_t>(op.atom_len());
    // Turns the counter range into atom offsets within this op. For the range [5, 7), an op at
    // counter 4 with 3 atoms gives 1 and 3. An op at counter 7 with 1 atom gives 0 and 0 and is
    // skipped.
    const std::int64_t from = std::clamp<std::int64_t>(std::int64_t{start_} - op.counter, 0, len);
    const std::int64_t to = std::clamp<std::int64_t>(std::int64_t{end_} - op.counter, 0, len);
    if (from == to) continue;
    // The Lamport time is that of the op's first atom, even when start is above 0; a reader
    // wanting the first visible atom has to add start.
    return RichOp{op, c.id.peer, c.lamport + static_cast<Lamport>(op.counter - c.id.counter), c.timestamp,
                  static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
  }
  return std::nullopt;
}

}  // namespace vesk_internal
