// The pieces the pairing exchange on "brannoc/join/1" is built from: the
// length-prefixed frames (also the record framing of the node's other
// record exchanges), the code check that proves both sides typed the same
// code without sending it, the picture words both users compare, and the
// `Hello` each side then sends. The flow around them (who waits, the
// question to the users, attempts, keeping the device) is the node's.
//
// Frames: a 4-byte unsigned big-endian length and that many bytes. Each
// reader names its maximum; nothing is allocated for a length beyond it.
//
// Every function works on the streams it is given and shares nothing, so
// handshakes on different streams may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/streams.h"
#include "support/blake3.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"

namespace qiv_p2p_base::join {

inline constexpr std::string_view kProtocol = "brannoc/join/1";

// Read limits of the two handshake frames.
inline constexpr std::size_t kMaxKeyExchangeFrame = 256;
inline constexpr std::size_t kMaxConfirmationFrame = 64;

// The length, then the bytes. A stream's write error comes back unchanged.
// Error: "a frame of {} bytes is too big" for more bytes than a length can
// say.
Task<support::Status> write_frame(SendStream& send, std::span<const std::uint8_t> bytes);
Task<support::Status> write_frame(SendStream& send, std::string_view bytes);

// One frame of at most `max` bytes. Errors: "a frame of {} bytes is too
// big" (the stream stays where it is, after the length), or the stream's
// read error when it ends or fails inside the frame.
Task<support::Result<std::vector<std::uint8_t>>> read_frame(RecvStream& recv, std::size_t max);

// "brannoc/join/1 {smaller} {larger}" of the two key texts, ordered by
// bytes, so both sides form the same text.
std::string identity_text(std::string_view my_key, std::string_view peer_key);

// The code check: SPAKE2 over the code, then key confirmation both ways;
// gives the 32-byte pairing key. Errors: "SPAKE2: {}" (WrongLength, BadSide,
// CorruptMessage) for a malformed key-exchange message; a `Failed` of kind
// WrongCode, "the code didn't match", when the peer's confirmation is wrong;
// a frame error at any step. No time limit of its own.
//
// `before_confirming`, when given, runs once the peer's key-exchange
// message is in and before this side's confirmation goes out: that is the
// moment the peer's guess of the code is made (from the confirmation it can
// test the guess, whatever it does next; before it, it has learnt nothing
// of the code). Its error ends the handshake there.
using BeforeConfirming = std::function<Task<support::Status>()>;
Task<support::Result<support::Digest>> handshake(SendStream& send, RecvStream& recv,
                                                 std::string_view code, std::string_view my_key,
                                                 std::string_view peer_key, bool inviter,
                                                 const BeforeConfirming& before_confirming = {});

// The three picture words of a pairing key.
std::array<std::string_view, 3> pictures(const support::Digest& key);

// What each side says of itself after the code check.
struct Hello {
  std::string name;
  std::string kind;
  varrow::EndpointAddr addr;
  std::optional<std::string> system;  // this program sends "macos"

  // Compact JSON with "name", "kind", "addr", then "system" when present.
  std::string to_json_text() const;
  // "name", "kind" and "addr" must be there; "system" may be missing or
  // null; unknown members are ignored; a member given twice is refused.
  static support::Result<Hello> from_json_text(std::string_view text);

  bool operator==(const Hello&) const = default;
};

}  // namespace qiv_p2p_base::join
