/*
 * Turns a document blob into changes and back. On the way in, parse_header_and_body checks size,
 * magic, mode and checksum and hands out views; decode_oplog_changes then picks the body reader by
 * mode and returns the changes in lamport order. On the way out, a header with an empty checksum
 * field is written first, the body is appended, and seal_blob runs last, because the checksum
 * covers the mode and the body. Lengths read from input are compared with the bytes left before
 * anything is sliced.
 */
#include "vesk-internal/encoding/blob.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "vesk-common/debug_text.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-kv-store/compression.h"

namespace vesk_internal {

namespace {

constexpr std::uint8_t kMagic[4] = {'v', 'e', 's', 'k'};

// Stops the build if the seed published in the header and the store's seed ever differ, since
// blobs are sealed and checked with the store's checksum function.
std::uint32_t blob_checksum(std::span<const std::uint8_t> bytes) {
  static_assert(kBlobChecksumSeed == vesk_kv_store::kChecksumSeed);
  return vesk_kv_store::checksum(bytes);
}

// The 16-byte digest of the older modes. A digest that cannot be computed
// cannot match either.
std::optional<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size())
    return std::nullopt;
  return out;
}

// Each byte is widened to 32 bits before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit. The caller must have checked that four bytes are there.
std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

const char* encode_mode_debug(EncodeMode mode) {
  switch (mode) {
    case EncodeMode::OutdatedRle:
      return "OutdatedRle";
    case EncodeMode::OutdatedSnapshot:
      return "OutdatedSnapshot";
    case EncodeMode::FastSnapshot:
      return "FastSnapshot";
    case EncodeMode::FastUpdates:
      return "FastUpdates";
    case EncodeMode::Auto:
      return "Auto";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new mode is not handled.
  return "Auto";
}

VeskResult<ParsedHeader> parse_header_and_body(std::span<const std::uint8_t> blob) {
  // Must come first: the reads at offsets 20 and 21 and the fixed 16-byte view below rely on a
  // full header being present.
  if (blob.size() < kBlobHeaderLen)
    return std::unexpected(VeskError::DecodeError("Invalid import data"));
  if (std::memcmp(blob.data(), kMagic, 4) != 0)
    return std::unexpected(VeskError::DecodeError("Invalid magic bytes"));
  // The mode stays a 16-bit number until the switch has accepted it. EncodeMode is one byte wide,
  // so casting earlier would turn 260 (bytes 1, 4) into 4 and pass it off as updates.
  const std::uint16_t mode = static_cast<std::uint16_t>(blob[20] << 8 | blob[21]);
  const auto checked = blob.subspan(20);
  switch (mode) {
    case 1:
    case 2: {
      // The older digest fills the whole 16-byte field at offsets 4 to 19.
      const auto digest = md5(checked);
      if (!digest || std::memcmp(digest->data(), blob.data() + 4, 16) != 0)
        return std::unexpected(VeskError::DecodeChecksumMismatchError());
      break;
    }
    case 3:
    case 4:
      // The newer checksum uses just the last four bytes of the field, offsets 16 to 19,
      // little-endian. Bytes 4 to 15 are not looked at.
      if (blob_checksum(checked) != get_u32_le(blob.data() + 16))
        return std::unexpected(VeskError::DecodeChecksumMismatchError());
      break;
    case 255:
      return std::unexpected(VeskError::DecodeError("Invalid import mode `Auto` in encoded blob"));
    default:
      return std::unexpected(VeskError::IncompatibleFutureEncodingError(mode));
  }
  return ParsedHeader{
      .mode = static_cast<EncodeMode>(mode),
      .checksum = std::span<const std::uint8_t, 16>(blob.data() + 4, 16),
      .checksum_body = checked,
      .body = blob.subspan(kBlobHeaderLen),
  };
}

// Appends 4 + 16 + 2 = 22 bytes. The buffer must be empty at the start, because seal_blob and the
// parser use offsets counted from its beginning.
void write_blob_header(EncodeMode mode, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.insert(out.end(), 16, 0);
  const auto m = static_cast<std::uint16_t>(mode);
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.push_back(static_cast<std::uint8_t>(m));
}

// Call it after the last body byte is in place; a later change to the mode or body makes the
// checksum stale. The sum is stored in front of the range it covers, so sealing again gives a
// correct result. The blob needs at least the header's bytes.
void seal_blob(std::vector<std::uint8_t>& blob) {
  const std::uint32_t sum = blob_checksum(std::span(blob).subspan(20));
  for (int i = 0; i < 4; ++i) blob[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// The order of the sections is their only identification, so it must match the order of the take
// calls in split_snapshot_body.
void encode_snapshot_sections(const Snapshot& snapshot, std::vector<std::uint8_t>& out) {
  const auto section = [&](std::span<const std::uint8_t> bytes) {
    put_u32_le(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  section(snapshot.oplog_bytes);
  if (snapshot.state_bytes) {
    section(*snapshot.state_bytes);
  } else {
    const std::uint8_t e = 'E';
    section(std::span(&e, 1));
  }
  section(snapshot.shallow_root_state_bytes);
}

VeskResult<Snapshot> split_snapshot_body(support::SharedBytes body) {
  std::size_t at = 0;
  // Reads one length and its bytes and moves `at` past both. `at` never exceeds the body size, so
  // the subtractions cannot wrap. Sections of 2, 1 and 0 bytes move it to 6, 11 and 15.
  const auto take = [&](const char* too_long) -> VeskResult<support::SharedBytes> {
    if (body.size() - at < 4)
      return std::unexpected(
          VeskError::DecodeError("decode_snapshot: unexpected end of snapshot bytes"));
    const std::uint32_t len = get_u32_le(body.data() + at);
    at += 4;
    if (body.size() - at < len) return std::unexpected(VeskError::DecodeError(too_long));
    support::SharedBytes s = body.slice(at, len);
    at += len;
    return s;
  };
  Snapshot out;
  auto oplog = take("decode_snapshot: invalid oplog bytes length");
  if (!oplog) return std::unexpected(oplog.error());
  auto state = take("decode_snapshot: invalid state bytes length");
  if (!state) return std::unexpected(state.error());
  auto shallow = take("decode_snapshot: invalid shallow root bytes length");
  if (!shallow) return std::unexpected(shallow.error());
  if (at != body.size())
    return std::unexpected(
        VeskError::DecodeError("decode_snapshot: trailing bytes after snapshot"));
  out.oplog_bytes = std::move(*oplog);
  // Only a one-byte section holding 'E' means no state. A section of length 0 gives a state that
  // is present and empty.
  if (!(state->size() == 1 && (*state)[0] == 'E')) out.state_bytes = std::move(*state);
  out.shallow_root_state_bytes = std::move(*shallow);
  return out;
}

VeskResult<std::vector<Change>> decode_updates_body(const ChangeStore& store,
                                                    const VersionVector& vv,
                                                    support::SharedBytes body) {
  std::vector<Change> out;
  // Each block may hold a full block's ops in a few bytes; the update as a
  // whole holds no more ops than one full block and one op per byte.
  const std::size_t max_ops = kMaxOpsBeyondBytes + body.size();
  // Counted over all blocks together, so many small blocks cannot each claim a full block's
  // allowance.
  std::size_t ops = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    block::ByteView in = body.span().subspan(at);
    const std::size_t before = in.size();
    auto len = block::read_uleb64(in);
    if (!len)
      return std::unexpected(VeskError::DecodeError("decode_updates: invalid block length"));
    // read_uleb64 shortens `in` by the bytes it consumed, so the difference in size is the width
    // of the length prefix.
    at += before - in.size();
    // Without this check the sum below could wrap: a length of 2^64 - 1 after a ten-byte prefix
    // gives 9, which would pass as lying inside a ten-byte body.
    if (*len > std::numeric_limits<std::uint64_t>::max() - at)
      return std::unexpected(VeskError::DecodeError("decode_updates: block length overflow"));
    if (at + *len > body.size())
      return std::unexpected(VeskError::DecodeError("decode_updates: truncated block payload"));
    ChangesBlockBytes block(body.slice(at, static_cast<std::size_t>(*len)));
    at += static_cast<std::size_t>(*len);
    // Each block is decoded against the same `vv`; changes from earlier blocks of this body are
    // not added to it.
    auto changes = store.decode_update_block(block, vv);
    if (!changes) return std::unexpected(changes.error());
    for (Change& c : *changes) {
      ops += c.ops.size();
      out.push_back(std::move(c));
    }
    // Tested after each block, so decoding stops at the block that crosses the limit instead of
    // running through the rest of the body.
    if (ops > max_ops)
      return std::unexpected(VeskError::DecodeError("decode_updates: more ops than the update's bytes can hold"));
  }
  return out;
}

// `trim` applies to the snapshot case alone; the updates case passes the op log's own version to
// the block decoder instead.
VeskResult<std::vector<Change>> decode_oplog_changes(const OpLog& oplog, const ParsedHeader& header,
                                                     const ChangeStore::TrimKnown& trim) {
  std::vector<Change> changes;
  switch (header.mode) {
    // The parser lets these modes through once their digest matches, so the refusal has to happen
    // here.
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return std::unexpected(VeskError::ImportUnsupportedEncodingMode());
    case EncodeMode::FastSnapshot: {
      if (header.body.size() < 4)
        return std::unexpected(VeskError::DecodeError("decode_oplog: missing length prefix"));
      const std::uint32_t n = get_u32_le(header.body.data());
      if (header.body.size() - 4 < n)
        return std::unexpected(VeskError::DecodeError("decode_oplog: invalid oplog length"));
      // The header only views the caller's bytes, so the section is copied into a buffer of its
      // own for the store. The sections behind it are neither read nor checked here.
      auto r = oplog.change_store().decode_snapshot_for_updates(
          support::SharedBytes::copy_of(header.body.subspan(4, n)), trim);
      if (!r) return std::unexpected(r.error());
      changes = std::move(*r);
      break;
    }
    case EncodeMode::FastUpdates: {
      auto r = decode_updates_body(oplog.change_store(), oplog.vv(),
                                   support::SharedBytes::copy_of(header.body));
      if (!r) return std::unexpected(r.error());
      changes = std::move(*r);
      break;
    }
    case EncodeMode::Auto:
      return std::unexpected(VeskError::DecodeError("Invalid import mode `Auto` in encoded blob"));
  }
  // Lamport order puts a change after the ones it depends on. Being stable, the sort keeps changes
  // with equal lamports in the order they were decoded.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  return changes;
}

VersionRange version_range_of(const SpanRecorder& spans) {
  VersionRange out;
  // span.max() is the last counter included, hence the + 1: a span with min 3 and max 7 becomes
  // {3, 8}.
  for (const auto& [peer, span] : spans) out[peer] = {span.min(), span.max() + 1};
  return out;
}

// A peer at counter 0 is left out, as its range would be empty.
VersionRange full_range_of(const VersionVector& vv) {
  VersionRange out;
  for (const auto& [peer, counter] : vv)
    if (counter > 0) out[peer] = {0, counter};
  return out;
}

std::string ExportMode::debug() const {
  using vesk_common::debug_tuple;
  using vesk_common::DebugStruct;
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Inside this member function Snapshot means ExportMode::Snapshot, not the struct of body
        // sections with the same name.
        if constexpr (std::is_same_v<M, Snapshot>) {
          return "Snapshot";
        } else if constexpr (std::is_same_v<M, Updates>) {
          return DebugStruct("Updates", false).field("from", m.from.debug()).finish();
        } else if constexpr (std::is_same_v<M, UpdatesInRange>) {
          return DebugStruct("UpdatesInRange", false)
              .field("spans", fmt::format("[{}]", fmt::join(m.spans, ", ")))
              .finish();
        } else if constexpr (std::is_same_v<M, ShallowSnapshot>) {
          return debug_tuple("ShallowSnapshot", m.frontiers.debug(), false);
        } else if constexpr (std::is_same_v<M, StateOnly>) {
          return debug_tuple("StateOnly",
                             m.frontiers ? debug_tuple("Some", m.frontiers->debug(), false) : "None",
                             false);
        } else {
          // Takes whatever the branches above leave, which is SnapshotAt. A new alternative needs
          // its own branch, or it ends up here and must have a `version` member to compile.
          return DebugStruct("SnapshotAt", false).field("version", m.version.debug()).finish();
        }
      },
      v);
}

}  // namespace vesk_internal
