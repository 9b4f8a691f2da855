/*
 * Turns a run of one peer's changes into the two byte sections of a block, and reads them back
 * with checks. encode_changes fills a set of column encoders in one pass over the changes, then
 * joins the finished columns in a fixed order; the decoders must read in that same order, since
 * each column's decoder hands on the bytes where the next column begins. Values that the block's
 * counter and lamport ranges imply are left out and derived on reading. The two fits_after tests
 * tell a block writer beforehand whether one more change can join the block.
 */
#include "vesk-internal/block/header.h"

#include <limits>

#include "strevel/delta_of_delta.h"
#include "strevel/rle.h"
#include "support/log.h"
#include "support/record/record.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"
#include "vesk-internal/block/leb128.h"

namespace vesk_internal {

namespace {

using vesk_common::VeskError;

// Held in 64 bits so that 64-bit sums can be compared with the counter range before they are
// narrowed.
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

std::unexpected<VeskError> block_error(std::string_view what) {
  return std::unexpected(VeskError::DecodeError(fmt::format("Decode block error: {}", what)));
}
std::unexpected<VeskError> corrupt() { return std::unexpected(VeskError::DecodeDataCorruptionError()); }

// Encoding has no error result: a refused append means the caller put together changes that may
// not share a block, so it panics.
void append_or_abort(strevel::DeltaOfDeltaEncoder& enc, std::int64_t v) {
  if (!enc.append(v)) vesk_common::panic("InternalError: delta-of-delta column overflow while encoding a block");
}

}  // namespace

EncodedChanges encode_changes(std::span<const Change> changes, ValueRegister<PeerID>& peers) {
  if (changes.empty()) vesk_common::panic("Empty block");
  const PeerID block_peer = changes.front().id.peer;
  Bytes lengths;
  support::record::Writer lengths_w(lengths);
  strevel::BoolRleEncoder own_dep;
  strevel::AnyRleEncoder<std::uint64_t> dep_counts;
  strevel::AnyRleEncoder<std::uint32_t> dep_peers;
  strevel::DeltaOfDeltaEncoder dep_counters, lamports, timestamps;
  strevel::AnyRleEncoder<std::uint32_t> msg_lens;
  Bytes msgs;

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // The last change's length and lamport are not written, because the decoder gets them from the
    // block's ranges. With lengths 4, 6 and 5, only 4 and 6 are stored, and a counter_len of 15
    // gives back 15 - 10 = 5.
    if (i + 1 < changes.size()) {
      lengths_w.u64(c.atom_len());
      append_or_abort(lamports, c.lamport);
    }
    append_or_abort(timestamps, c.timestamp);
    if (c.commit_msg) {
      msg_lens.append_value(static_cast<std::uint32_t>(c.commit_msg->size()));
      msgs.insert(msgs.end(), c.commit_msg->begin(), c.commit_msg->end());
    } else {
      // Length 0 stands for no message, so a message that is present but empty also reads back as
      // null.
      msg_lens.append_value(0);
    }
    bool own = false;
    std::uint64_t others = 0;
    // In id order: a set's own order follows the process's hash seed, and
    // equal changes must give equal bytes.
    for (const ID& dep : c.deps.sorted_ids()) {
      // A dependency on the block's own peer is stored as a flag alone; the decoder rebuilds it as
      // the counter just before the change.
      if (dep.peer == block_peer) {
        own = true;
        continue;
      }
      dep_peers.append_value(static_cast<std::uint32_t>(peers.register_value(dep.peer)));
      append_or_abort(dep_counters, dep.counter);
      ++others;
    }
    own_dep.append(own);
    dep_counts.append_value(others);
  }

  EncodedChanges out;
  out.header.reserve(changes.size() * 15);
  support::record::Writer w(out.header);
  // The table can be written only after the loop, which registers dependency peers into it as it
  // goes.
  w.u64(peers.size());
  for (PeerID p : peers.values()) {
    for (int b = 0; b < 8; ++b) out.header.push_back(static_cast<std::uint8_t>(p >> (8 * b)));
  }
  w.raw(lengths);
  w.raw(std::move(own_dep).finish());
  w.raw(std::move(dep_counts).finish());
  w.raw(std::move(dep_peers).finish());
  w.raw(std::move(dep_counters).finish());
  w.raw(std::move(lamports).finish());

  support::record::Writer m(out.change_meta);
  m.raw(std::move(timestamps).finish());
  m.raw(std::move(msg_lens).finish());
  m.raw(msgs);
  return out;
}

bool lamport_fits_after(std::span<const Change> changes, Lamport lamport) {
  if (changes.empty()) return true;
  // Summed in 64 bits, so a last change near the top of the 32-bit lamport range cannot wrap to a
  // small end. After a change at lamport 5 with length 30, 35 fits and 34 does not.
  return std::uint64_t{lamport} >=
         std::uint64_t{changes.back().lamport} + changes.back().atom_len();
}

// Repeats the encoder's arithmetic without encoding: both the step from the last timestamp and the
// difference between that step and the one before must fit 64 bits. After 10 and 30, a timestamp
// of 35 gives steps 20 and 5 and a difference of -15, which fits; going from the 64-bit minimum to
// the maximum already overflows the step.
bool timestamp_fits_after(std::span<const Change> changes, std::int64_t timestamp) {
  if (changes.empty()) return true;
  const std::int64_t last = changes.back().timestamp;
  // The step before the last, as the encoder keeps it (none counts as 0).
  std::int64_t before = 0;
  if (changes.size() > 1 &&
      __builtin_sub_overflow(last, changes[changes.size() - 2].timestamp, &before)) {
    return false;
  }
  std::int64_t delta = 0;
  std::int64_t dod = 0;
  return !__builtin_sub_overflow(timestamp, last, &delta) &&
         !__builtin_sub_overflow(delta, before, &dod);
}

vesk_common::VeskResult<ChangesBlockHeader> decode_changes_header(ByteView bytes, std::size_t n,
                                                                  std::int64_t counter_start, std::int64_t counter_len,
                                                                  std::uint32_t lamport_start,
                                                                  std::uint32_t lamport_len) {
  ChangesBlockHeader h;
  HeaderScratch scratch;
  auto read = decode_changes_header_into(bytes, n, counter_start, counter_len, lamport_start, lamport_len, h, scratch);
  if (!read) return std::unexpected(std::move(read).error());
  return h;
}

vesk_common::VeskResult<void> decode_changes_header_into(ByteView bytes, std::size_t n, std::int64_t counter_start,
                                                         std::int64_t counter_len, std::uint32_t lamport_start,
                                                         std::uint32_t lamport_len, ChangesBlockHeader& h,
                                                         HeaderScratch& scratch) {
  // Cleared before the first check, so a refused section leaves no entries from an earlier block
  // behind.
  h.peers.clear();
  h.counters.clear();
  h.deps.clear();
  h.lamports.clear();
  if (n == 0) return block_error("empty change block");
  ByteView in = bytes;
  // Joins the reason without the colon that block_error puts before it, so the two texts differ.
  auto leb_error = [](std::string_view reason) {
    return std::unexpected(VeskError::DecodeError(fmt::format("Decode block error {}", reason)));
  };

  auto peer_count = block::read_uleb64(in);
  if (!peer_count) return leb_error(peer_count.error());
  // Keeps the multiplication by 8 below from wrapping: 2^61 * 8 would be 0 in 64 bits and pass the
  // size test.
  if (*peer_count >= (std::uint64_t{1} << 61)) return block_error("peer length overflow");
  if (*peer_count == 0 || in.size() < *peer_count * 8) return block_error("invalid peer table");
  const auto P = static_cast<std::size_t>(*peer_count);
  h.peers.reserve(P);
  for (std::size_t i = 0; i < P; ++i) {
    PeerID p = 0;
    for (int b = 0; b < 8; ++b) p |= PeerID{in[i * 8 + b]} << (8 * b);
    h.peers.push_back(p);
  }
  in = in.subspan(P * 8);
  if (h.peers[0] == kPlaceholderPeer) return block_error("a change of the placeholder peer");

  // Each stored length takes at least one byte, so this bounds n by the input before anything is
  // reserved for n entries. n is at least 1 here, so n - 1 does not wrap.
  if (in.size() < n - 1) return corrupt();
  std::vector<std::int64_t>& lengths = scratch.lengths;
  lengths.clear();
  lengths.reserve(n);
  std::int64_t sum = 0;
  if (n == 1) {
    lengths.push_back(counter_len);
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      auto len = block::read_uleb64(in);
      if (!len) return leb_error(len.error());
      if (*len > static_cast<std::uint64_t>(kI32Max)) return corrupt();
      sum += static_cast<std::int64_t>(*len);
      // Tested at each step, so the sum stays far below the 64-bit limit however many lengths
      // follow.
      if (sum > kI32Max) return block_error("counter length overflow");
      lengths.push_back(static_cast<std::int64_t>(*len));
    }
    const std::int64_t last = counter_len - sum;
    // A negative length would make the counters run backwards.
    if (last > kI32Max || last < 0) return block_error("invalid counter length");
    lengths.push_back(last);
  }

  // From here each decoder returns the unread rest, which becomes the input of the next: flags,
  // dependency counts, dependency peers, dependency counters, lamports.
  auto after_flags = strevel::BoolRleDecoder(in).take_n_into(n, scratch.flags);
  if (!after_flags) return block_error("invalid deps");
  in = *after_flags;
  const std::vector<bool>& flags = scratch.flags;
  auto after_counts = strevel::AnyRleDecoder<std::uint64_t>(in).take_n_into(n, scratch.counts);
  if (!after_counts) return block_error("invalid deps");
  in = *after_counts;
  const std::vector<std::uint64_t>& counts = scratch.counts;
  std::uint64_t D = 0;
  for (std::uint64_t c : counts) {
    // A change can depend on at most P - 1 peers other than its own; with a table of 3 peers, a
    // count of 3 is refused.
    if (c >= P) return corrupt();
    if (__builtin_add_overflow(D, c, &D)) return corrupt();
  }
  // Limits the total to 8 per remaining byte plus one before the dependency columns are expanded,
  // as a few run-length bytes could otherwise claim a huge list. With 2 bytes left, 17
  // dependencies pass and 18 do not.
  if (D > 0 && static_cast<std::uint64_t>(in.size()) * 8 < D - 1) return corrupt();
  const auto dep_n = static_cast<std::size_t>(D);
  auto after_peers = strevel::AnyRleDecoder<std::uint32_t>(in).take_n_into(dep_n, scratch.dep_peer_idx);
  if (!after_peers) return block_error("invalid deps");
  in = *after_peers;
  const std::vector<std::uint32_t>& dep_peer_idx = scratch.dep_peer_idx;
  auto after_counters = strevel::decode_delta_of_delta_into<std::uint32_t>(in, dep_n, scratch.dep_counters);
  if (!after_counters) return std::unexpected(std::move(after_counters).error());
  in = *after_counters;
  const std::vector<std::uint32_t>& dep_counters = scratch.dep_counters;

  h.deps.reserve(n);
  // Holds the first counter of change i during each pass. With counter_start 10 and a first length
  // of 4, the second change starts at 14 and its own-peer dependency is counter 13.
  std::int64_t c = counter_start;
  std::size_t next_dep = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Frontiers deps;
    if (flags[i]) {
      if (c <= 0) return block_error("invalid self dependency");
      deps.push({h.peers[0], static_cast<Counter>(c - 1)});
    }
    for (std::uint64_t k = 0; k < counts[i]; ++k) {
      if (next_dep >= dep_peer_idx.size() || next_dep >= dep_counters.size()) {
        return block_error("invalid deps");
      }
      const std::uint32_t idx = dep_peer_idx[next_dep];
      if (idx >= P) return block_error("invalid peer index");
      // Compares the peers themselves and not the index with 0, because nothing above stops the
      // table from listing the block's peer twice.
      if (h.peers[idx] == h.peers[0])
        return block_error("a dependency on the block's own peer among the other peers'");
      const std::uint32_t counter = dep_counters[next_dep];
      if (counter > kI32Max) return corrupt();
      deps.push({h.peers[idx], static_cast<Counter>(counter)});
      ++next_dep;
    }
    h.deps.push_back(std::move(deps));
    c += lengths[i];
    if (c > kI32Max || c < kI32Min) return block_error("counter overflow");
  }

  // Starts of all n changes go in here, and the block's end follows once the lamports have been
  // read. Start 10 with lengths 4, 6 and 5 gives 10, 14, 20 and then 25.
  h.counters.reserve(n + 1);
  std::int64_t running = counter_start;
  h.counters.push_back(static_cast<Counter>(running));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    running += lengths[i];
    if (running > kI32Max || running < kI32Min) return block_error("counter overflow");
    h.counters.push_back(static_cast<Counter>(running));
  }

  auto after_lamports = strevel::decode_delta_of_delta_into<std::uint32_t>(in, n - 1, h.lamports);
  if (!after_lamports) return std::unexpected(std::move(after_lamports).error());
  in = *after_lamports;
  // The last change ends where the block's lamport range ends, so its start is that end minus its
  // length: range start 100, range length 20 and last length 5 give 115. Both the sum and the
  // subtraction are checked against wrapping first.
  std::uint32_t end_lamport = 0;
  const auto last_len = static_cast<std::uint32_t>(lengths.back());
  if (__builtin_add_overflow(lamport_start, lamport_len, &end_lamport) || end_lamport < last_len) {
    return block_error("invalid lamport");
  }
  h.lamports.push_back(end_lamport - last_len);
  // The first change opens the block's lamport range, and a change never
  // starts below the end of the one before: the writer derives the range
  // from the changes, and lookups by lamport bisect them.
  if (h.lamports[0] != lamport_start) return block_error("invalid lamport");
  for (std::size_t i = 1; i < n; ++i) {
    // Widened to 64 bits so that a lamport plus a length cannot wrap and let an overlap through.
    // Gaps between changes are allowed.
    if (std::uint64_t{h.lamports[i]} <
        std::uint64_t{h.lamports[i - 1]} + static_cast<std::uint64_t>(lengths[i - 1])) {
      return block_error("invalid lamport");
    }
  }

  const std::int64_t end = counter_start + counter_len;
  if (end > kI32Max || end < kI32Min) return block_error("counter overflow");
  h.counters.push_back(static_cast<Counter>(end));
  // The lamports are the last column, so leftover bytes mean the section does not match its
  // layout.
  if (!in.empty()) return corrupt();

  // Set only on success; after an error these three keep their former values while the lists may
  // be partly filled.
  h.peer = h.peers[0];
  h.counter = static_cast<Counter>(counter_start);
  h.n_changes = n;
  return {};
}

// Reads the timestamps, then the message lengths, and takes what remains as the joined message
// texts. Lengths 12, 0 and 3 give bytes 0 to 11, a null, and bytes 12 to 14.
vesk_common::VeskResult<ChangeMeta> decode_change_meta(ByteView meta, std::size_t n) {
  auto ts = strevel::decode_delta_of_delta<std::int64_t>(meta, n);
  if (!ts) return std::unexpected(std::move(ts).error());
  auto lens = strevel::AnyRleDecoder<std::uint32_t>(ts->second).take_n_finalize(n);
  if (!lens) return corrupt();
  const ByteView area = lens->second;
  ChangeMeta out;
  out.timestamps = std::move(ts->first);
  out.commit_msgs.reserve(n);
  std::size_t offset = 0;
  for (std::uint32_t len : lens->first) {
    if (len == 0) {
      out.commit_msgs.push_back(nullptr);
      continue;
    }
    // Must come before subspan, which does not check its range.
    if (offset + len > area.size()) return corrupt();
    const auto text = area.subspan(offset, len);
    if (!vesk_common::is_valid_utf8(text)) {
      QIV_ERROR("vesk_internal::oplog::block", "Invalid UTF8 String");
      return corrupt();
    }
    out.commit_msgs.push_back(
        std::make_shared<const std::string>(reinterpret_cast<const char*>(text.data()), text.size()));
    offset += len;
  }
  return out;
}

}  // namespace vesk_internal
