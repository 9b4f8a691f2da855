/*
 * Turns path-layer messages into datagrams and back, and control frames into a byte stream and
 * back. A datagram holds a first byte, the magic, a connection id, a type, a sequence number, the
 * message fields and a keyed tag over everything before the tag; `decode` checks that tag before
 * it parses a field. Control frames carry no tag here, just a type, a 16-bit length and a body.
 * `FrameReader` buffers the stream across `feed` calls, and `next` takes one frame at a time from
 * it. Both directions share one big-endian writer and one bounds-checked reader, so a change to a
 * layout must be made in the encoder and the decoder together.
 */
#include "varrow/quic/path_packet.h"

#include <cstring>

#include <sodium.h>

#include "support/blake3.h"

namespace varrow::quic::wire {

namespace {

class WireCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::quic::wire"; }
  // A code outside the listed values falls out of the switch and gets the generic text.
  std::string message(int code) const override {
    switch (static_cast<WireError>(code)) {
      case WireError::Truncated: return "truncated packet";
      case WireError::NotPathLayer: return "not a path-layer packet";
      case WireError::BadTag: return "authentication failed";
      case WireError::UnknownType: return "unknown packet type";
      case WireError::TrailingBytes: return "trailing bytes";
      case WireError::BadAddress: return "bad address";
      case WireError::FrameTooLong: return "control frame too long";
      case WireError::TooMany: return "too many entries";
    }
    return "wire error";
  }
};

// These values go on the wire and follow from their position (kResponse is 2, kSizeAck is 8), so a
// new type belongs at the end; inserting one would renumber those after it.
enum : std::uint8_t { kChallenge = 1, kResponse, kPing, kPong, kProbe, kProbeAck, kSizeProbe, kSizeAck };
// Numbered on from 0x10, so kPathStatus is 0x14. Peers skip frame types they don't know, but
// reject unknown packet types.
enum : std::uint8_t { kHello = 0x10, kCandidates, kRound, kPathAbandon, kPathStatus };

// Read bytes `feed` tolerates at the front of the buffer before it moves the unread rest down; a
// small value would cost a move on nearly every call.
constexpr std::size_t kCompactAfter = 65536;

// Appends to a vector it holds by reference, so the vector may reallocate or be resized while the
// writer is in use, but must outlive it.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void addr(const UdpAddr& a) {
    bytes(a.ip);
    u16(a.port);
  }

 private:
  // Writes the low `n` bytes of `v`, most significant first: 258 with n = 2 appends 01 02.
  void be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Failure is sticky: after one read past the end, every later read yields zeros and `ok` stays
// false. Callers can thus read a whole message and test `ok` once, but must not trust the values
// before that test.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> a{};
    if (!need(N)) return a;
    std::memcpy(a.data(), in_.data() + pos_, N);
    pos_ += N;
    return a;
  }
  void skip(std::size_t n) {
    if (need(n)) pos_ += n;
  }
  UdpAddr addr() {
    UdpAddr a;
    a.ip = fixed<16>();
    a.port = u16();
    return a;
  }

 private:
  // Compares with the bytes left rather than adding to `pos_`, so a large `n` cannot overflow the
  // check.
  bool need(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::uint64_t be(int n) {
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// An address a peer reports must be a usable unicast destination: port 0 and
// the unspecified address are refused.
bool usable(const UdpAddr& a) {
  if (a.port == 0) return false;
  static const Ip6 zero{};
  if (a.ip == zero) return false;
  if (a.is_v4_mapped() && a.v4_bytes() == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  return true;
}

// The tag is the first kTagLength bytes of the keyed BLAKE3 hash. It authenticates the bytes but
// hides nothing: the fields travel in the clear.
std::array<std::uint8_t, kTagLength> tag_of(const Key& key, std::span<const std::uint8_t> bytes) {
  auto d = support::blake3_keyed(key, bytes);
  std::array<std::uint8_t, kTagLength> t;
  std::memcpy(t.data(), d.data(), kTagLength);
  return t;
}

}  // namespace

// Error categories compare by address, so every caller must get this one instance.
const std::error_category& wire_error_category() {
  static const WireCategory c;
  return c;
}

// The length test comes first because it makes the indexing valid. A set top bit marks a QUIC long
// header, which is never ours.
bool is_path_packet(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderLength && (d[0] & 0x80) == 0 && d[1] == kMagic[0] && d[2] == kMagic[1] &&
         d[3] == kMagic[2];
}

// Reads the connection id without a key, so the result is good for picking a connection but proves
// nothing about the sender until `decode` accepts the tag.
std::optional<detail::Cid> route_of(std::span<const std::uint8_t> d) {
  if (!is_path_packet(d)) return std::nullopt;
  return detail::Cid::from(d.subspan(4, detail::kCidLength));
}

std::vector<std::uint8_t> encode(const Packet& p, const Key& key) {
  std::vector<std::uint8_t> out;
  const auto* probe = std::get_if<SizeProbe>(&p.message);
  // A padded size probe is as long as its `size`; reserving that up front avoids reallocating when
  // the padding and tag are added.
  out.reserve(probe ? std::max(probe->size, kSizeProbeMin) : 96);
  Writer w(out);
  w.u8(kFirstByte);
  w.bytes(kMagic);
  std::array<std::uint8_t, detail::kCidLength> cid{};
  // A shorter id is padded with zeros and a longer one cut, which keeps the fields after it at
  // fixed offsets.
  std::memcpy(cid.data(), p.dcid.data.data(), std::min<std::size_t>(p.dcid.len, detail::kCidLength));
  w.bytes(cid);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          w.u8(kChallenge), w.u64(p.sequence), w.u32(m.path_id), w.bytes(m.data);
        } else if constexpr (std::is_same_v<T, Response>) {
          w.u8(kResponse), w.u64(p.sequence), w.u32(m.path_id), w.bytes(m.data), w.addr(m.observed);
        } else if constexpr (std::is_same_v<T, Ping>) {
          w.u8(kPing), w.u64(p.sequence), w.u32(m.path_id), w.u64(m.ping_id);
        } else if constexpr (std::is_same_v<T, Pong>) {
          w.u8(kPong), w.u64(p.sequence), w.u32(m.path_id), w.u64(m.ping_id), w.addr(m.observed);
        } else if constexpr (std::is_same_v<T, Probe>) {
          w.u8(kProbe), w.u64(p.sequence), w.u32(m.round), w.bytes(m.token);
        } else if constexpr (std::is_same_v<T, ProbeAck>) {
          w.u8(kProbeAck), w.u64(p.sequence), w.u32(m.round), w.bytes(m.token), w.addr(m.observed);
        } else if constexpr (std::is_same_v<T, SizeProbe>) {
          w.u8(kSizeProbe), w.u64(p.sequence), w.u32(m.path_id), w.u64(m.probe_id);
          // Leaves room for the tag, so the finished datagram is exactly `size` bytes: for 1400
          // the buffer grows to 1400 - kTagLength and the tag fills the rest. At or below
          // kSizeProbeMin no padding is added.
          if (m.size > kSizeProbeMin) out.resize(m.size - kTagLength);  // zero padding
        } else {
          w.u8(kSizeAck), w.u64(p.sequence), w.u32(m.path_id), w.u64(m.probe_id), w.u16(m.size);
        }
      },
      p.message);
  // Computed last, so that the header, the sequence number and any padding are all covered.
  auto t = tag_of(key, out);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The sequence number is returned but not judged here; spotting repeats is left to the caller,
// which needs state across packets.
support::Result<Packet> decode(std::span<const std::uint8_t> d, const Key& key) {
  if (d.size() < kHeaderLength + kTagLength) return support::fail(WireError::Truncated);
  if (!is_path_packet(d)) return support::fail(WireError::NotPathLayer);
  auto body = d.first(d.size() - kTagLength);
  auto expect = tag_of(key, body);
  // sodium_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a forged tag matched.
  if (sodium_memcmp(expect.data(), d.data() + body.size(), kTagLength) != 0) return support::fail(WireError::BadTag);
  Reader r(body.subspan(4));
  Packet p;
  p.dcid = detail::Cid::from(body.subspan(4, detail::kCidLength));
  // The reader starts at the connection id, which was already taken above; this only steps over
  // it.
  r.fixed<detail::kCidLength>();
  std::uint8_t type = r.u8();
  p.sequence = r.u64();
  switch (type) {
    case kChallenge: {
      // Braces matter here and in the cases below: they evaluate the reads left to right, in wire
      // order, which parentheses would not guarantee.
      Challenge m{r.u32(), r.fixed<8>()};
      p.message = m;
      break;
    }
    case kResponse: {
      Response m{r.u32(), r.fixed<8>(), r.addr()};
      // A short packet reads as address zero and port 0, so without the `ok` test it would be
      // reported as a bad address instead of as truncated.
      if (r.ok() && !usable(m.observed)) return support::fail(WireError::BadAddress);
      p.message = m;
      break;
    }
    case kPing: {
      Ping m{r.u32(), r.u64()};
      p.message = m;
      break;
    }
    case kPong: {
      Pong m{r.u32(), r.u64(), r.addr()};
      if (r.ok() && !usable(m.observed)) return support::fail(WireError::BadAddress);
      p.message = m;
      break;
    }
    case kProbe: {
      Probe m{r.u32(), r.fixed<8>()};
      p.message = m;
      break;
    }
    case kProbeAck: {
      ProbeAck m{r.u32(), r.fixed<8>(), r.addr()};
      if (r.ok() && !usable(m.observed)) return support::fail(WireError::BadAddress);
      p.message = m;
      break;
    }
    case kSizeProbe: {
      // The size is that of the datagram as received, tag included, not a field the sender wrote.
      SizeProbe m{r.u32(), r.u64(), d.size()};
      // The rest is padding, covered by the tag.
      if (r.ok()) r.skip(r.left());
      p.message = m;
      break;
    }
    case kSizeAck: {
      SizeAck m{r.u32(), r.u64(), r.u16()};
      p.message = m;
      break;
    }
    default: return support::fail(WireError::UnknownType);
  }
  if (!r.ok()) return support::fail(WireError::Truncated);
  if (!r.done()) return support::fail(WireError::TrailingBytes);
  return p;
}

// Appends to `out` and keeps what is there, so several frames can be queued in one buffer. The
// body is built separately because its length precedes it: a Hello has 1 + 2 + 2 = 5 body bytes
// and takes 8 in all.
void encode_frame(const ControlFrame& f, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> body;
  Writer w(body);
  std::uint8_t type = 0;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          type = kHello, w.u8(m.version), w.u16(m.max_paths), w.u16(m.max_candidates);
        } else if constexpr (std::is_same_v<T, Candidates>) {
          type = kCandidates, w.u32(m.seq);
          // Addresses beyond kMaxCandidates are dropped silently; the count written matches the
          // entries that follow.
          std::size_t n = std::min(m.addrs.size(), kMaxCandidates);
          w.u8(static_cast<std::uint8_t>(n));
          for (std::size_t i = 0; i < n; ++i) w.addr(m.addrs[i]);
        } else if constexpr (std::is_same_v<T, Round>) {
          type = kRound, w.u32(m.round);
        } else if constexpr (std::is_same_v<T, PathAbandon>) {
          type = kPathAbandon, w.u32(m.path_id), w.u64(m.code);
        } else {
          type = kPathStatus, w.u32(m.path_id), w.u8(m.status), w.u32(m.seq);
        }
      },
      f);
  Writer o(out);
  o.u8(type);
  o.u16(static_cast<std::uint16_t>(body.size()));
  o.bytes(body);
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // A stream read in pieces that end inside frames never leaves the buffer
  // empty: drop what was read once it is worth moving the rest.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kCompactAfter) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// An empty optional means that no complete frame is buffered yet and more input is needed; it is
// not an error.
support::Result<std::optional<ControlFrame>> FrameReader::next() {
  for (;;) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < 3) return std::optional<ControlFrame>{};
    const std::uint8_t type = buf_[pos_];
    // Big-endian, body only: bytes 01 02 mean 258 bytes after the three-byte header.
    const std::size_t len = (std::size_t(buf_[pos_ + 1]) << 8) | buf_[pos_ + 2];
    // Tested before waiting for the body, so an oversized length fails at once instead of letting
    // the buffer fill toward it.
    if (len > kMaxFrameBody) return support::fail(WireError::FrameTooLong);
    if (avail < 3 + len) return std::optional<ControlFrame>{};
    Reader r(std::span<const std::uint8_t>(buf_).subspan(pos_ + 3, len));
    // Moved past the frame before it is parsed, so that `continue` on an unknown type lands on the
    // next frame instead of looping on this one.
    pos_ += 3 + len;
    ControlFrame f;
    switch (type) {
      case kHello: {
        Hello h;
        h.version = r.u8();
        h.max_paths = r.u16();
        h.max_candidates = r.u16();
        f = h;
        break;
      }
      case kCandidates: {
        Candidates c;
        c.seq = r.u32();
        std::size_t n = r.u8();
        // The count is checked against the bytes present before any entry
        // is stored.
        if (r.ok() && r.left() != n * 18) return support::fail(n * 18 > r.left() ? WireError::Truncated : WireError::TrailingBytes);
        for (std::size_t i = 0; i < n; ++i) {
          auto a = r.addr();
          if (!usable(a)) return support::fail(WireError::BadAddress);
          c.addrs.push_back(a);
        }
        f = std::move(c);
        break;
      }
      case kRound: f = Round{r.u32()}; break;
      case kPathAbandon: {
        PathAbandon a;
        a.path_id = r.u32();
        a.code = r.u64();
        f = a;
        break;
      }
      case kPathStatus: {
        PathStatusFrame s;
        s.path_id = r.u32();
        s.status = r.u8();
        s.seq = r.u32();
        if (r.ok() && s.status > 1) return support::fail(WireError::BadAddress);
        f = s;
        break;
      }
      default: continue;  // a later version's frame: skip it
    }
    if (!r.ok()) return support::fail(WireError::Truncated);
    if (!r.done()) return support::fail(WireError::TrailingBytes);
    // With everything read, the buffer restarts at zero without moving bytes. A skipped unknown
    // frame at the end does not get here; the next `feed` clears it.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return std::optional<ControlFrame>(std::move(f));
  }
}

}  // namespace varrow::quic::wire
