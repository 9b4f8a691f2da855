/*
 * Converts the protocol's requests and observe items between structs and bytes. A whole request is
 * a varint tag followed by the body's own encoding; Request::decode picks the body decoder by that
 * tag, and serialize takes the tag from the variant's active alternative. The body encoders write
 * no tag, so their decoders expect a reader already past it. Each encode and decode pair must keep
 * the same field order, because nothing on the wire names the fields.
 */
#include "varrow-blobs/protocol/request.h"

namespace varrow_blobs::protocol {

using record::RecordError;
using protocol::WireError;

namespace {

// No length goes before a hash: its size is fixed, and decode_hash relies on that.
void encode_hash(record::Writer& w, const Hash& h) { w.raw(h.as_bytes()); }

support::Result<Hash> decode_hash(record::Reader& r) {
  // raw gives exactly kSize bytes or fails, so the copy below never starts from a short hash.
  QIV_TRY(auto bytes, r.raw(Hash::kSize));
  Hash::Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Hash(b);
}

}  // namespace

void GetRequest::encode(record::Writer& w) const {
  encode_hash(w, hash);
  ranges.encode(w);
}

support::Result<GetRequest> GetRequest::decode(record::Reader& r) {
  QIV_TRY(Hash h, decode_hash(r));
  QIV_TRY(ChunkRangesSeq seq, ChunkRangesSeq::decode(r));
  return GetRequest{h, std::move(seq)};
}

void ObserveRequest::encode(record::Writer& w) const {
  encode_hash(w, hash);
  ranges.encode(w);
}

support::Result<ObserveRequest> ObserveRequest::decode(record::Reader& r) {
  QIV_TRY(Hash h, decode_hash(r));
  // One range spec, not a sequence: no entry count or offset delta comes before it.
  QIV_TRY(RangeSpec spec, RangeSpec::decode(r));
  return ObserveRequest{h, std::move(spec)};
}

void PushRequest::encode(record::Writer& w) const {
  encode_hash(w, hash);
  ranges.encode(w);
}

support::Result<PushRequest> PushRequest::decode(record::Reader& r) {
  QIV_TRY(Hash h, decode_hash(r));
  QIV_TRY(ChunkRangesSeq seq, ChunkRangesSeq::decode(r));
  return PushRequest{h, std::move(seq)};
}

void GetManyRequest::encode(record::Writer& w) const {
  w.varint(hashes.size());
  for (const Hash& h : hashes) encode_hash(w, h);
  ranges.encode(w);
}

support::Result<GetManyRequest> GetManyRequest::decode(record::Reader& r) {
  // The hashes must all be there before any room is made for them.
  QIV_TRY(const std::size_t count, r.seq_len(Hash::kSize));
  GetManyRequest req;
  req.hashes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    QIV_TRY(Hash h, decode_hash(r));
    req.hashes.push_back(h);
  }
  QIV_TRY(req.ranges, ChunkRangesSeq::decode(r));
  return req;
}

RequestType Request::type() const {
  struct Visitor {
    RequestType operator()(const GetRequest&) const { return RequestType::Get; }
    RequestType operator()(const ObserveRequest&) const { return RequestType::Observe; }
    // A reserved body carries its own tag; for the other alternatives the C++ type alone decides
    // it.
    RequestType operator()(const ReservedRequest& r) const { return r.type; }
    RequestType operator()(const PushRequest&) const { return RequestType::Push; }
    RequestType operator()(const GetManyRequest&) const { return RequestType::GetMany; }
  };
  return std::visit(Visitor{}, body_);
}

std::vector<std::uint8_t> Request::serialize() const {
  std::vector<std::uint8_t> out;
  record::Writer w(out);
  // The named tags run from 0 to 9, below 0x80, so each takes a single byte.
  w.varint(static_cast<std::uint8_t>(type()));
  std::visit(
      [&](const auto& body) {
        // This has to be if constexpr: ReservedRequest has no encode, so a plain if would not
        // compile for it. Its serialized form is the tag alone.
        if constexpr (!std::is_same_v<std::decay_t<decltype(body)>, ReservedRequest>) body.encode(w);
      },
      body_);
  return out;
}

support::Result<RequestType> decode_request_type(std::span<const std::uint8_t> bytes) {
  record::Reader r(bytes);
  QIV_TRY(const std::uint32_t tag, r.u32());
  // The bound holds because GetMany is the largest tag and 0 to 9 are all named. Reserved tags 2
  // to 7 pass here, as they do in Request::decode.
  if (tag > static_cast<std::uint32_t>(RequestType::GetMany)) return support::fail(RecordError::BadVariant);
  return static_cast<RequestType>(tag);
}

support::Result<Request> Request::decode(std::span<const std::uint8_t> bytes) {
  record::Reader r(bytes);
  QIV_TRY(const std::uint32_t tag, r.u32());
  // The case numbers repeat the values of RequestType, so a new kind needs changes in the enum,
  // here, in type() and in the bound of decode_request_type.
  switch (tag) {
    case 0: {
      QIV_TRY(auto req, GetRequest::decode(r));
      return Request(std::move(req));
    }
    case 1: {
      QIV_TRY(auto req, ObserveRequest::decode(r));
      return Request(std::move(req));
    }
    case 8: {
      QIV_TRY(auto req, PushRequest::decode(r));
      return Request(std::move(req));
    }
    case 9: {
      QIV_TRY(auto req, GetManyRequest::decode(r));
      return Request(std::move(req));
    }
    default:
      // 0 and 1 were handled above, so this takes 2 to 7; whatever follows the tag is left unread.
      // Tags from 10 up are refused.
      if (tag < 8) return Request(ReservedRequest{static_cast<RequestType>(tag)});
      return support::fail(RecordError::BadVariant);
  }
}

void ObserveItem::encode(record::Writer& w) const {
  w.varint(size);
  // Boundaries go out as they are, unlike the deltas of RangeSpec: 3 and 8 become 2, 3, 8 here,
  // but 2, 3, 5 there.
  w.varint(ranges.boundaries().size());
  for (std::uint64_t b : ranges.boundaries()) w.varint(b);
}

std::vector<std::uint8_t> ObserveItem::serialize() const {
  std::vector<std::uint8_t> out;
  record::Writer w(out);
  encode(w);
  return out;
}

support::Result<ObserveItem> ObserveItem::decode(record::Reader& r) {
  QIV_TRY(const std::uint64_t size, r.u64());
  QIV_TRY(const std::size_t count, r.seq_len(1));
  support::SmallVec<std::uint64_t, 2> boundaries;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::uint64_t b, r.u64());
    boundaries.push_back(b);
  }
  // The loop above accepts values in any order; it is from_boundaries that accepts or refuses the
  // list. A refusal becomes a WireError, while truncated input has already failed in the reader.
  auto set = ChunkRanges::from_boundaries(boundaries);
  if (!set) return support::fail(WireError::InvalidChunkRanges);
  return ObserveItem{size, std::move(*set)};
}

}  // namespace varrow_blobs::protocol
