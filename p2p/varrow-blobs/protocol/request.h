// The requests of the blob protocol ("/varrow-bytes/4") and their byte form
// in the compact record encoding, plus the item of an observe answer. One
// request travels per bidirectional stream; its first byte is its type.
// Value types; not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/range_spec.h"

namespace varrow_blobs::protocol {

inline constexpr std::string_view ALPN = "/varrow-bytes/4";
// The largest request either side sends or reads.
inline constexpr std::size_t kMaxRequestSize = 1048576;

// The tag of a request; 2 to 7 are reserved, never sent nor served.
enum class RequestType : std::uint8_t {
  Get = 0,
  Observe = 1,
  Slot2 = 2,
  Slot3 = 3,
  Slot4 = 4,
  Slot5 = 5,
  Slot6 = 6,
  Slot7 = 7,
  Push = 8,
  GetMany = 9,
};

struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  // All of one blob, or some chunks of it.
  static GetRequest blob(const Hash& h, const ChunkRanges& ranges = ChunkRanges::all()) {
    return {h, ChunkRangesSeq::from_ranges(ranges)};
  }
  void encode(record::Writer& w) const;
  std::size_t encoded_size() const { return Hash::kSize + ranges.encoded_size(); }
  static support::Result<GetRequest> decode(record::Reader& r);
  bool operator==(const GetRequest&) const = default;
};

struct ObserveRequest {
  Hash hash;
  RangeSpec ranges;  // kept in wire form

  void encode(record::Writer& w) const;
  static support::Result<ObserveRequest> decode(record::Reader& r);
  bool operator==(const ObserveRequest&) const = default;
};

struct PushRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  void encode(record::Writer& w) const;
  std::size_t encoded_size() const { return Hash::kSize + ranges.encoded_size(); }
  static support::Result<PushRequest> decode(record::Reader& r);
  bool operator==(const PushRequest&) const = default;
};

struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;  // offset k applies to hashes[k]

  void encode(record::Writer& w) const;
  static support::Result<GetManyRequest> decode(record::Reader& r);
  bool operator==(const GetManyRequest&) const = default;
};

// A request of one of the reserved kinds: a tag and no data.
struct ReservedRequest {
  RequestType type;
  bool operator==(const ReservedRequest&) const = default;
};

class Request {
 public:
  using Body = std::variant<GetRequest, ObserveRequest, ReservedRequest, PushRequest, GetManyRequest>;

  template <class T>
    requires std::is_constructible_v<Body, T&&>
  Request(T&& body) : body_(std::forward<T>(body)) {}
  RequestType type() const;
  const Body& body() const { return body_; }
  // The body itself, for the one who serves the request: a range set as
  // long as a request allows is not copied.
  Body take_body() && { return std::move(body_); }

  // The tag byte, then the body. Never fails.
  std::vector<std::uint8_t> serialize() const;
  // A whole request; bytes after its end are ignored.
  static support::Result<Request> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const Request&) const = default;

 private:
  Body body_;
};

// The request type from a stream's first byte (a varint tag of one byte).
support::Result<RequestType> decode_request_type(std::span<const std::uint8_t> bytes);

// One item of an observe answer: a size and a chunk range set, the set as a
// count and absolute boundaries.
struct ObserveItem {
  std::uint64_t size = 0;
  ChunkRanges ranges;

  void encode(record::Writer& w) const;
  std::vector<std::uint8_t> serialize() const;
  static support::Result<ObserveItem> decode(record::Reader& r);
  bool operator==(const ObserveItem&) const = default;
};

}  // namespace varrow_blobs::protocol
