// DNS messages reduced to what endpoint information needs: TXT answers.
// A signed endpoint record carries its TXT records as a DNS response
// message (RFC 1035 wire form); this encodes such a message and reads the
// TXT answers back out of any well-formed message.
//
// Names are dotted text without the final dot, compared without regard to
// ASCII case. The decoder follows compression pointers (backwards only, so
// no loop) and refuses anything that runs past the message.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace varrow::dns {

inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;

struct TxtRecord {
  std::string name;  // "_varrow.abc", no final dot
  std::uint32_t ttl = 0;
  // The record's character strings, joined: the text it holds.
  std::string text;

  bool operator==(const TxtRecord&) const = default;
};

// A response (id 0, answer and authoritative bits set) with `records` as
// its answers, each text cut into character strings of at most 255 bytes.
// Repeated names are written once and pointed to. Errors: a name with an
// empty label, a label over 63 bytes or a name over 253 bytes.
support::Result<std::vector<std::uint8_t>> encode_txt_answers(std::span<const TxtRecord> records);

// The TXT answers of class IN of `message`, in order; answers of other
// types are skipped. Errors: a truncated message, a bad label or pointer,
// a label holding a dot, or a record data length that does not fit.
support::Result<std::vector<TxtRecord>> decode_txt_answers(std::span<const std::uint8_t> message);

// Whether two names are equal without regard to ASCII case (a final dot on
// either is ignored).
bool same_name(std::string_view a, std::string_view b);

}  // namespace varrow::dns
