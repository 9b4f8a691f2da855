// The frames of the relay client protocol (see FORMAT.md beside this file):
// what a client and a relay server say to each other once the HTTP upgrade
// is done. Encoding appends one frame to a byte buffer; `FrameDecoder` takes
// bytes as they arrive and gives whole frames, refusing a malformed or
// oversized frame from its 5-byte header alone, before anything is kept of
// its body.
//
// Plain values; a decoder belongs to one reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "support/error.h"
#include "varrow/socket/transports/relay/byte_pool.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/addr/relay_url.h"
#include "varrow/key.h"
#include "varrow/socket/transports/relay_records.h"

namespace varrow::socket::transports::relay {

inline constexpr std::string_view kUpgradeProtocol = "varrow-relay/2";
inline constexpr std::string_view kAuthDomain = "varrow-relay-auth-v2";
inline constexpr std::size_t kFrameHeaderLen = 5;
// The largest body of any frame: a datagrams frame with 65535 bytes of contents.
inline constexpr std::size_t kMaxDatagramContents = 65535;
inline constexpr std::size_t kMaxTextLen = 1024;
inline constexpr std::size_t kMaxTokenLen = kMaxRelayAccessTokenLen;

enum class FrameType : std::uint8_t {
  ServerChallenge = 0x01,
  ClientAuth = 0x02,
  ServerAuthOk = 0x03,
  ServerAuthDenied = 0x04,
  SendDatagrams = 0x10,
  RecvDatagrams = 0x11,
  EndpointGone = 0x12,
  Status = 0x13,
  Restarting = 0x14,
  Ping = 0x15,
  Pong = 0x16,
  Health = 0x17,
};

enum class FrameError {
  UnknownType = 1,    // "unknown relay frame type"
  BadLength,          // "relay frame length out of range"
  BadEcn,             // "invalid ECN mark in relay frame"
  ZeroSegmentSize,    // "segment size must not be zero"
  BadText,            // "relay frame text is not UTF-8"
  BadKey,             // "relay frame names an invalid endpoint key"
  Truncated,          // "relay stream ended inside a frame"
};
const std::error_category& frame_error_category();
inline std::error_code make_error_code(FrameError e) { return {static_cast<int>(e), frame_error_category()}; }

using PingData = std::array<std::uint8_t, 8>;
using Challenge = std::array<std::uint8_t, 32>;

// The relay server's status codes; other codes may come from newer servers.
enum class StatusCode : std::uint8_t { Healthy = 0, SameEndpointIdConnected = 1, RateLimited = 2 };
// The protocol's own description of a status code.
std::string status_text(std::uint8_t code);

// The curve checks of frame keys that decoding on this thread ran: a key
// that passed before is remembered and costs none.
std::uint64_t key_checks_on_this_thread();

namespace frame {
struct ServerChallenge {
  Challenge challenge;
  bool operator==(const ServerChallenge&) const = default;
};
struct ClientAuth {
  EndpointId key;
  Signature signature;
  std::optional<std::string> token;
  bool operator==(const ClientAuth&) const = default;
};
struct ServerAuthOk {
  bool operator==(const ServerAuthOk&) const = default;
};
struct ServerAuthDenied {
  std::string reason;
  bool operator==(const ServerAuthDenied&) const = default;
};
// Client to server: datagrams for `peer`; server to client: from `peer`.
struct SendDatagrams {
  EndpointId peer;
  Datagrams datagrams;
  bool operator==(const SendDatagrams&) const = default;
};
struct RecvDatagrams {
  EndpointId peer;
  Datagrams datagrams;
  bool operator==(const RecvDatagrams&) const = default;
};
struct EndpointGone {
  EndpointId peer;
  bool operator==(const EndpointGone&) const = default;
};
struct Status {
  std::uint8_t code = 0;
  bool operator==(const Status&) const = default;
};
struct Restarting {
  std::uint32_t reconnect_in_ms = 0;
  std::uint32_t try_for_ms = 0;
  bool operator==(const Restarting&) const = default;
};
struct Ping {
  PingData data;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  PingData data;
  bool operator==(const Pong&) const = default;
};
struct Health {
  std::string problem;
  bool operator==(const Health&) const = default;
};
}  // namespace frame

using Frame = std::variant<frame::ServerChallenge, frame::ClientAuth, frame::ServerAuthOk, frame::ServerAuthDenied,
                           frame::SendDatagrams, frame::RecvDatagrams, frame::EndpointGone, frame::Status,
                           frame::Restarting, frame::Ping, frame::Pong, frame::Health>;

// "Ping([..])", "Restarting { reconnect_in_ms: .., try_for_ms: .. }", ...
std::string debug(const Frame& f);

// Appends the encoded frame. REQUIRES: contents and texts within their
// limits (the senders cut nothing; oversized values abort).
void encode(const Frame& f, std::vector<std::uint8_t>& out);

// Appends a datagrams frame of `type` (SendDatagrams or RecvDatagrams)
// made of these parts, without a `Datagrams` value in between.
// REQUIRES: as `encode`'s.
void encode_datagrams(FrameType type, const EndpointId& peer, std::span<const std::uint8_t> contents,
                      std::optional<std::uint16_t> segment_size, std::optional<std::uint8_t> ecn,
                      std::vector<std::uint8_t>& out);
// The bytes of an encoded datagrams frame that are not its contents.
inline constexpr std::size_t kDatagramsFrameOverhead = kFrameHeaderLen + 32 + 1 + 2;

// A relayed transmit of these datagrams for `dest` through `url`, its
// frame encoded into a buffer of `pool` (a fresh one without a pool).
RelaySendItem send_item(const EndpointId& dest, RelayUrl url, std::span<const std::uint8_t> contents,
                        std::optional<std::uint16_t> segment_size, std::optional<std::uint8_t> ecn,
                        const std::shared_ptr<BytePool>& pool = nullptr);
inline RelaySendItem send_item(const EndpointId& dest, RelayUrl url, const Datagrams& d) {
  return send_item(dest, std::move(url), d.contents, d.segment_size, d.ecn);
}
// The bytes of datagrams an item carries.
inline std::size_t contents_len(const RelaySendItem& item) { return item.frame.size() - kDatagramsFrameOverhead; }

// A datagrams frame as it lies in a decoder's buffer, checked as every
// decoded frame is; its spans stay valid until the decoder is next given
// bytes or room (`feed`, `prepare`).
struct DatagramsView {
  FrameType type = FrameType::SendDatagrams;  // or RecvDatagrams
  EndpointId peer;
  std::optional<std::uint16_t> segment_size;
  std::optional<std::uint8_t> ecn;
  std::span<const std::uint8_t> contents;
};
using FrameOrView = std::variant<Frame, DatagramsView>;
// The frame itself, its contents copied out of the view.
Frame to_frame(FrameOrView f);

// The name a login is signed for: the relay URL's host, without trailing
// dots, a colon and the port the URL dials ("relay.example:443",
// "127.0.0.1:4433", "[::1]:80").
std::string relay_name(const RelayUrl& url);

// The signed message of the authentication: the domain text, the length
// (two bytes, big-endian) and text of the relay name the client dialed, then
// the server's challenge. A signature made for one relay name does not log
// in at a relay of another name, so a relay cannot pass a challenge of
// another relay to its client and log in there with the answer.
std::vector<std::uint8_t> auth_message(std::string_view relay, const Challenge& challenge);

class FrameDecoder {
 public:
  // Adds received bytes.
  void feed(std::span<const std::uint8_t> bytes);
  // Room for `n` more bytes, for a reader to read into without a copy;
  // `commit` then adds the first `got` of them.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t got) { end_ += got; }
  // All the room behind the kept bytes, at least `n` bytes: kept bytes are
  // moved to the front only when less than that is left, so a reader that
  // reads as much as fits moves a partial frame once per buffer's worth
  // rather than once per read.
  std::span<std::uint8_t> room(std::size_t n);
  // The next whole frame; none when more bytes are needed; a FrameError
  // when the stream is malformed (the decoder is then of no further use).
  support::Result<std::optional<Frame>> next();
  // As `next`, but a datagrams frame comes as a view of its bytes in the
  // buffer rather than a copy.
  support::Result<std::optional<FrameOrView>> next_view();
  // Bytes kept that do not yet make a frame.
  std::size_t buffered() const { return end_ - pos_; }

 private:
  // Bytes [pos_, end_) of buf_ are kept; what is decoded is moved out of
  // the way only when room runs short, so the buffer stays within one
  // frame and one read.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, pos_ = 0, end_ = 0;
};

}  // namespace varrow::socket::transports::relay

template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::FrameError> : std::true_type {};
