// The path layer's wire format (see FORMAT.md in this folder): its own UDP
// packets, authenticated with keys from the TLS exporter and told apart from
// QUIC by a reserved connection-id prefix, and the frames of its control
// stream inside QUIC. Pure functions over bytes; decoders refuse malformed
// input with an exact error and never allocate for a length they have not
// seen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "support/error.h"
#include "varrow/quic/detail/quic_core.h"
#include "varrow/quic/net_path.h"

namespace varrow::quic::wire {

inline constexpr std::uint8_t kFirstByte = 0x40;
inline constexpr std::uint8_t kMagic[3] = {detail::kPathLayerPrefix, 'v', 'p'};
inline constexpr std::size_t kHeaderLength = 1 + 3 + detail::kCidLength + 1 + 8;  // 29
inline constexpr std::size_t kTagLength = 16;
// The shortest SIZE_PROBE: header, path id, probe id and tag, no padding.
inline constexpr std::size_t kSizeProbeMin = kHeaderLength + 4 + 8 + kTagLength;  // 57
inline constexpr std::string_view kExporterLabel = "EXPORTER-varrow-path-layer";

using Key = std::array<std::uint8_t, 32>;
using Token = std::array<std::uint8_t, 8>;

enum class WireError {
  Truncated = 1,  // "truncated packet"
  NotPathLayer,   // "not a path-layer packet"
  BadTag,         // "authentication failed"
  UnknownType,    // "unknown packet type"
  TrailingBytes,  // "trailing bytes"
  BadAddress,     // "bad address"
  FrameTooLong,   // "control frame too long"
  TooMany,        // "too many entries"
};
const std::error_category& wire_error_category();
inline std::error_code make_error_code(WireError e) { return {static_cast<int>(e), wire_error_category()}; }

struct Challenge { std::uint32_t path_id; Token data; };
struct Response { std::uint32_t path_id; Token data; UdpAddr observed; };
struct Ping { std::uint32_t path_id; std::uint64_t ping_id; };
struct Pong { std::uint32_t path_id; std::uint64_t ping_id; UdpAddr observed; };
struct Probe { std::uint32_t round; Token token; };
struct ProbeAck { std::uint32_t round; Token token; UdpAddr observed; };
// A padded packet whose whole length (`size`) is the UDP payload size the
// sender wants a path to prove, and its acknowledgement with the length
// that arrived.
struct SizeProbe { std::uint32_t path_id; std::uint64_t probe_id; std::size_t size; };
struct SizeAck { std::uint32_t path_id; std::uint64_t probe_id; std::uint16_t size; };
using Message = std::variant<Challenge, Response, Ping, Pong, Probe, ProbeAck, SizeProbe, SizeAck>;

struct Packet {
  detail::Cid dcid;         // the receiver's connection id
  std::uint64_t sequence;   // per sender, for replay filtering
  Message message;
};

// Whether a datagram carries the reserved prefix (cheap; no authentication).
bool is_path_packet(std::span<const std::uint8_t> datagram);
// The receiver connection id of a path packet, for routing before the
// connection (and its key) is known.
std::optional<detail::Cid> route_of(std::span<const std::uint8_t> datagram);

// A SIZE_PROBE comes out exactly its `size` long (at least kSizeProbeMin).
std::vector<std::uint8_t> encode(const Packet& p, const Key& key);
// Errors: Truncated, NotPathLayer, BadTag, UnknownType, TrailingBytes, BadAddress.
// A SIZE_PROBE decodes with `size` the datagram's length.
support::Result<Packet> decode(std::span<const std::uint8_t> datagram, const Key& key);

// Control stream frames: type (1 byte), length (2 bytes, big-endian), body.
struct Hello { std::uint8_t version = 1; std::uint16_t max_paths = 0; std::uint16_t max_candidates = 0; };
struct Candidates { std::uint32_t seq = 0; std::vector<UdpAddr> addrs; };
struct Round { std::uint32_t round = 0; };
struct PathAbandon { std::uint32_t path_id = 0; std::uint64_t code = 0; };
struct PathStatusFrame { std::uint32_t path_id = 0; std::uint8_t status = 0; std::uint32_t seq = 0; };
using ControlFrame = std::variant<Hello, Candidates, Round, PathAbandon, PathStatusFrame>;

inline constexpr std::size_t kMaxFrameBody = 1024;
inline constexpr std::size_t kMaxCandidates = 255;

void encode_frame(const ControlFrame& f, std::vector<std::uint8_t>& out);

// Reads frames off the control stream as bytes arrive.
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next complete frame, none when more bytes are needed, or the error
  // that makes the stream unusable (FrameTooLong, Truncated, BadAddress,
  // TooMany, TrailingBytes). Frames of unknown type are skipped.
  support::Result<std::optional<ControlFrame>> next();
  // Bytes held, read or not (the read ones until the next compaction).
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace varrow::quic::wire

template <>
struct std::is_error_code_enum<varrow::quic::wire::WireError> : std::true_type {};
