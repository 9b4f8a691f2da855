/*
 * Turns relay frames into bytes and bytes back into frames, each a type byte, a four-byte
 * big-endian body length and the body. Going out, the encoders append to a caller's buffer and
 * abort on values over the limits. Coming in, a reader puts bytes into a `FrameDecoder` and asks
 * for frames until it gets none. `next_view` holds the length in the header against `body_range`
 * first, and the body readers below index fixed offsets relying on that check. Sender keys pass
 * through a per-thread table of keys already checked, so decoding takes no lock.
 */
#include "varrow/socket/transports/relay/frames.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace varrow::socket::transports::relay {

namespace {

// The switch has no default: a code outside the enum falls through to the last line and still gets
// a text.
class FrameCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay-frame"; }
  std::string message(int c) const override {
    switch (static_cast<FrameError>(c)) {
      case FrameError::UnknownType: return "unknown relay frame type";
      case FrameError::BadLength: return "relay frame length out of range";
      case FrameError::BadEcn: return "invalid ECN mark in relay frame";
      case FrameError::ZeroSegmentSize: return "segment size must not be zero";
      case FrameError::BadText: return "relay frame text is not UTF-8";
      case FrameError::BadKey: return "relay frame names an invalid endpoint key";
      case FrameError::Truncated: return "relay stream ended inside a frame";
    }
    return "unknown relay frame error";
  }
};

constexpr std::size_t kKeyLen = 32;
// Key, ECN byte and segment size: 32 + 1 + 2 = 35 bytes before the contents.
constexpr std::size_t kDatagramsFixed = kKeyLen + 1 + 2;
// Key, signature and token length: 32 + 64 + 2 = 98 bytes before the token.
constexpr std::size_t kAuthFixed = kKeyLen + 64 + 2;
// Stands for "no mark" on the wire; it lies outside the marks 0 to 3, so the two cannot be
// confused.
constexpr std::uint8_t kNoEcn = 0xff;

// Ends the process: only the encoding side calls this, for values its caller had to keep within
// the limits. Malformed input from a peer is answered with a FrameError instead.
[[noreturn]] void oversized(const char* what) {
  std::fprintf(stderr, "relay frame: %s over its limit\n", what);
  std::abort();
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The shift counter is signed, since the loop ends when it goes from 0 to -8.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
template <class R>
void put_bytes(std::vector<std::uint8_t>& out, const R& r) {
  out.insert(out.end(), r.begin(), r.end());
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get_u32(const std::uint8_t* p) {
  // Each of the upper bytes is widened before its shift: as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The body length range of each frame type; none for an unknown type.
struct Range {
  std::size_t min, max;
};
// The bounds count the body without its 5-byte header. Datagrams thus span 35 to 35 + 65535 =
// 65570 bytes (0x10022), and a length of 0x10023 is refused. A type added to the protocol needs a
// case here, or the decoder rejects it as unknown, and its minimum must cover every fixed offset
// that its reader touches.
std::optional<Range> body_range(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::ServerChallenge: return Range{32, 32};
    case FrameType::ClientAuth: return Range{kAuthFixed, kAuthFixed + kMaxTokenLen};
    case FrameType::ServerAuthOk: return Range{0, 0};
    case FrameType::ServerAuthDenied:
    case FrameType::Health: return Range{0, kMaxTextLen};
    case FrameType::SendDatagrams:
    case FrameType::RecvDatagrams: return Range{kDatagramsFixed, kDatagramsFixed + kMaxDatagramContents};
    case FrameType::EndpointGone: return Range{kKeyLen, kKeyLen};
    case FrameType::Status: return Range{1, 1};
    case FrameType::Restarting:
    case FrameType::Ping:
    case FrameType::Pong: return Range{8, 8};
  }
  return std::nullopt;
}

// Takes the lead byte's payload bits, then six bits from each of `n` continuation bytes, and
// judges the resulting code point. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end is refused before
    // it is read: e2 82 has n = 2 and size 2, and 0 + 2 >= 2 fails it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Refuses what the bit patterns alone let through: overlong forms (c0 80 gives 0, below 0x80),
    // surrogates (ed a0 80 gives 0xd800) and values past the last code point (f5 80 80 80 gives
    // 0x140000).
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// Every datagram frame names its sender's key, and the curve check of a key
// (about 13 us) is the dearest step of reading one: checked for each frame,
// it held a relay reader's thread whole once datagrams came from more
// senders than a handful, and the stream then waited in the kernel's
// buffer, in arrival order, where no share holds. The keys that passed are
// remembered per thread in a table of fixed size (made at the first key
// read): sets of a few entries picked by a keyed hash (random per thread,
// so no one can aim keys at one set), a random entry of a full set giving
// way to a newcomer, so that a cycle through more keys than a set holds
// still finds most of them. Only keys that passed enter.
class KnownKeys {
 public:
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWays = 8;

  // Creates the table on first use, so it has to run before `add`. All 32 bytes are compared: two
  // keys that share a set are never taken for each other. The pointer leads into the table, and a
  // later `add` may overwrite what it points to.
  const EndpointId* find(const std::uint8_t* p) {
    if (slots_.empty()) start();
    const std::size_t set = set_of(p);
    for (std::size_t i = set; i < set + kWays; ++i)
      if (slots_[i] && std::memcmp(slots_[i]->bytes().data(), p, kKeyLen) == 0) return &*slots_[i];
    return nullptr;
  }
  // REQUIRES: `find` has just missed this key on the same table. That call made the slots which
  // this one indexes, and nothing here looks for a duplicate, which would take up a second entry
  // of the set.
  void add(const EndpointId& k) {
    const std::size_t set = set_of(k.bytes().data());
    for (std::size_t i = set; i < set + kWays; ++i) {
      if (!slots_[i]) {
        slots_[i] = k;
        return;
      }
    }
    // xorshift64: which entry gives way need not be secret, only unaimed.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    // A full set loses one entry of its own; the other sets are untouched. The key that gave way
    // is merely checked again when it next appears.
    slots_[set + rng_ % kWays] = k;
  }

 private:
  // Runs once per table, as the slots never become empty again. The hash key must stay fixed from
  // then on: under another one, stored keys would be looked for in the wrong sets.
  void start() {
    slots_.resize(kSets * kWays);
    support::random_bytes(hash_key_);
    support::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&rng_), sizeof rng_));
    // A zero state would stay zero under xorshift, and each newcomer to a full set would then
    // replace its first entry.
    rng_ |= 1;
  }
  // Gives the index of the set's first slot, not the set's number: a hash of 130 falls in set 130
  // % 128 = 2, which starts at slot 16 and ends at slot 23.
  std::size_t set_of(const std::uint8_t* p) const {
    std::array<std::uint8_t, crypto_shorthash_BYTES> h;
    crypto_shorthash(h.data(), p, kKeyLen, hash_key_.data());
    std::uint64_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<std::size_t>(v % kSets) * kWays;
  }

  std::vector<std::optional<EndpointId>> slots_;
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> hash_key_{};
  std::uint64_t rng_ = 1;
};

// Counts the checks that fail as well as those that pass; keys found in the table leave it alone.
thread_local std::uint64_t key_checks = 0;

// REQUIRES: 32 readable bytes at `p`. The key is returned by value, so it outlives its table
// entry. A key that fails is not remembered and costs a full check each time it comes.
support::Result<EndpointId> read_key(const std::uint8_t* p) {
  static thread_local KnownKeys known;
  if (const auto* k = known.find(p)) return *k;
  ++key_checks;
  auto key = EndpointId::from_bytes(std::span<const std::uint8_t, 32>(p, 32));
  if (!key) return support::fail(FrameError::BadKey);
  known.add(*key);
  return *key;
}

support::Result<std::string> read_text(std::span<const std::uint8_t> body) {
  if (!valid_utf8(body)) return support::fail(FrameError::BadText);
  return std::string(body.begin(), body.end());
}

// The fixed part of a datagrams body: the key, the ECN mark and the segment
// size, checked; the contents are what follows them.
support::Result<DatagramsView> read_datagrams(FrameType type, std::span<const std::uint8_t> body) {
  QIV_TRY(auto key, read_key(body.data()));
  DatagramsView v{type, key, std::nullopt, std::nullopt, body.subspan(kDatagramsFixed)};
  std::uint8_t ecn = body[kKeyLen];
  if (ecn != kNoEcn) {
    if (ecn > 3) return support::fail(FrameError::BadEcn);
    v.ecn = ecn;
  }
  std::uint16_t seg = get_u16(body.data() + kKeyLen + 1);
  // Zero on the wire means no segment size, which is why `put_datagrams` refuses a caller's
  // explicit zero: it would come back as none.
  if (seg != 0) v.segment_size = seg;
  return v;
}

// Writes the body only; the callers supply the header. `contents` must not lie in `out`, because
// the appends before the copy may move that buffer.
void put_datagrams(std::vector<std::uint8_t>& out, const EndpointId& peer, std::span<const std::uint8_t> contents,
                   std::optional<std::uint16_t> segment_size, std::optional<std::uint8_t> ecn) {
  if (contents.size() > kMaxDatagramContents) oversized("datagram contents");
  if (segment_size && *segment_size == 0) oversized("zero segment size");
  // The contents are copied in, not zeroed first (this runs for every
  // relayed batch); the buffer grows as vectors do, never by exact steps.
  put_bytes(out, peer.bytes());
  // The mask keeps a present mark within the two bits that `read_datagrams` accepts, so it can
  // never be written as the "none" value.
  out.push_back(ecn ? static_cast<std::uint8_t>(*ecn & 3) : kNoEcn);
  put_u16(out, segment_size.value_or(0));
  out.insert(out.end(), contents.begin(), contents.end());
}

// REQUIRES: a body length already within `body_range` for this type. The copies into fixed arrays
// and the reads at fixed offsets have no bounds checks of their own.
support::Result<Frame> decode_body(std::uint8_t type, std::span<const std::uint8_t> body) {
  using namespace frame;
  switch (static_cast<FrameType>(type)) {
    case FrameType::ServerChallenge: {
      ServerChallenge f;
      std::copy(body.begin(), body.end(), f.challenge.begin());
      return f;
    }
    case FrameType::ClientAuth: {
      QIV_TRY(auto key, read_key(body.data()));
      Signature sig;
      std::copy(body.begin() + kKeyLen, body.begin() + kKeyLen + 64, sig.begin());
      std::size_t token_len = get_u16(body.data() + kKeyLen + 64);
      // The token's own length must account for exactly the rest of the body. In a 99-byte body
      // one byte remains after the fixed 98, so a stated length of 2 is refused.
      if (token_len != body.size() - kAuthFixed) return support::fail(FrameError::BadLength);
      std::optional<std::string> token;
      // An absent token and an empty one are the same bytes on the wire; both decode as none.
      if (token_len > 0) {
        QIV_TRY(auto t, read_text(body.subspan(kAuthFixed)));
        token = std::move(t);
      }
      return ClientAuth{key, sig, std::move(token)};
    }
    case FrameType::ServerAuthOk: return ServerAuthOk{};
    case FrameType::ServerAuthDenied: {
      QIV_TRY(auto t, read_text(body));
      return ServerAuthDenied{std::move(t)};
    }
    case FrameType::Health: {
      QIV_TRY(auto t, read_text(body));
      return Health{std::move(t)};
    }
    case FrameType::SendDatagrams:
    case FrameType::RecvDatagrams: break;  // `next_view` reads them in place
    case FrameType::EndpointGone: {
      QIV_TRY(auto key, read_key(body.data()));
      return EndpointGone{key};
    }
    // Any code is accepted here; `status_text` has a wording for those it does not know.
    case FrameType::Status: return Status{body[0]};
    case FrameType::Restarting: return Restarting{get_u32(body.data()), get_u32(body.data() + 4)};
    case FrameType::Ping: {
      Ping p;
      std::copy(body.begin(), body.end(), p.data.begin());
      return p;
    }
    case FrameType::Pong: {
      Pong p;
      std::copy(body.begin(), body.end(), p.data.begin());
      return p;
    }
  }
  return support::fail(FrameError::UnknownType);
}

}  // namespace

// Error categories compare by address, so every FrameError has to refer to this one instance.
const std::error_category& frame_error_category() {
  static const FrameCategory c;
  return c;
}

std::uint64_t key_checks_on_this_thread() { return key_checks; }

std::string status_text(std::uint8_t code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::Healthy: return "healthy";
    case StatusCode::SameEndpointIdConnected:
      return "another endpoint connected with the same endpoint id, no more messages will be received";
    case StatusCode::RateLimited: return "the relay is rate limiting this connection";
  }
  return fmt::format("unknown status code {}", code);
}

// The visitor needs an overload for each alternative of `Frame`, so a new frame type does not
// compile until it has one here. Peer-supplied texts are printed quoted and escaped, and a
// ClientAuth shows neither its token nor its signature.
std::string debug(const Frame& f) {
  using namespace frame;
  struct V {
    std::string operator()(const ServerChallenge&) const { return "ServerChallenge"; }
    std::string operator()(const ClientAuth& a) const { return fmt::format("ClientAuth({})", a.key.fmt_short()); }
    std::string operator()(const ServerAuthOk&) const { return "ServerAuthOk"; }
    std::string operator()(const ServerAuthDenied& d) const { return fmt::format("ServerAuthDenied({:?})", d.reason); }
    std::string operator()(const SendDatagrams& d) const {
      return fmt::format("SendDatagrams {{ peer: {}, len: {} }}", d.peer.fmt_short(), d.datagrams.contents.size());
    }
    std::string operator()(const RecvDatagrams& d) const {
      return fmt::format("RecvDatagrams {{ peer: {}, len: {} }}", d.peer.fmt_short(), d.datagrams.contents.size());
    }
    std::string operator()(const EndpointGone& g) const { return fmt::format("EndpointGone({})", g.peer.fmt_short()); }
    std::string operator()(const Status& s) const { return fmt::format("Status({})", s.code); }
    std::string operator()(const Restarting& r) const {
      return fmt::format("Restarting {{ reconnect_in_ms: {}, try_for_ms: {} }}", r.reconnect_in_ms, r.try_for_ms);
    }
    std::string operator()(const Ping& p) const { return "Ping(" + support::hex_encode(p.data) + ")"; }
    std::string operator()(const Pong& p) const { return "Pong(" + support::hex_encode(p.data) + ")"; }
    std::string operator()(const Health& h) const { return fmt::format("Health({:?})", h.problem); }
  };
  return std::visit(V{}, f);
}

void encode(const Frame& f, std::vector<std::uint8_t>& out) {
  using namespace frame;
  // The header first, its length filled in once the body is written: the
  // body goes straight into `out`, without a buffer of its own.
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderLen);
  auto& body = out;
  FrameType type{};
  auto text = [&](const std::string& t) {
    if (t.size() > kMaxTextLen) oversized("text");
    put_bytes(body, t);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ServerChallenge>) {
          type = FrameType::ServerChallenge, put_bytes(body, v.challenge);
        } else if constexpr (std::is_same_v<T, ClientAuth>) {
          type = FrameType::ClientAuth;
          put_bytes(body, v.key.bytes());
          put_bytes(body, v.signature);
          std::size_t n = v.token ? v.token->size() : 0;
          if (n > kMaxTokenLen) oversized("access token");
          put_u16(body, static_cast<std::uint16_t>(n));
          if (v.token) put_bytes(body, *v.token);
        } else if constexpr (std::is_same_v<T, ServerAuthOk>) {
          type = FrameType::ServerAuthOk;
        } else if constexpr (std::is_same_v<T, ServerAuthDenied>) {
          type = FrameType::ServerAuthDenied, text(v.reason);
        } else if constexpr (std::is_same_v<T, SendDatagrams>) {
          type = FrameType::SendDatagrams;
          put_datagrams(body, v.peer, v.datagrams.contents, v.datagrams.segment_size, v.datagrams.ecn);
        } else if constexpr (std::is_same_v<T, RecvDatagrams>) {
          type = FrameType::RecvDatagrams;
          put_datagrams(body, v.peer, v.datagrams.contents, v.datagrams.segment_size, v.datagrams.ecn);
        } else if constexpr (std::is_same_v<T, EndpointGone>) {
          type = FrameType::EndpointGone, put_bytes(body, v.peer.bytes());
        } else if constexpr (std::is_same_v<T, Status>) {
          type = FrameType::Status, body.push_back(v.code);
        } else if constexpr (std::is_same_v<T, Restarting>) {
          type = FrameType::Restarting, put_u32(body, v.reconnect_in_ms), put_u32(body, v.try_for_ms);
        } else if constexpr (std::is_same_v<T, Ping>) {
          type = FrameType::Ping, put_bytes(body, v.data);
        } else if constexpr (std::is_same_v<T, Pong>) {
          type = FrameType::Pong, put_bytes(body, v.data);
        } else {
          type = FrameType::Health, text(v.problem);
        }
      },
      f);
  // Counts only what this call wrote after its header: a Ping appends 13 bytes, so the length is 8
  // and the header reads 15 00 00 00 08.
  const auto len = static_cast<std::uint32_t>(out.size() - start - kFrameHeaderLen);
  out[start] = static_cast<std::uint8_t>(type);
  for (int i = 0; i < 4; ++i) out[start + 1 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
}

void encode_datagrams(FrameType type, const EndpointId& peer, std::span<const std::uint8_t> contents,
                      std::optional<std::uint16_t> segment_size, std::optional<std::uint8_t> ecn,
                      std::vector<std::uint8_t>& out) {
  // The body's size is known beforehand, so the header can be written complete: 5 bytes of
  // contents give 35 + 5 = 40 (0x28). The contents limit is enforced afterwards, in
  // `put_datagrams`, which aborts before an oversized frame can be returned.
  const auto len = static_cast<std::uint32_t>(kDatagramsFixed + contents.size());
  out.push_back(static_cast<std::uint8_t>(type));
  put_u32(out, len);
  put_datagrams(out, peer, contents, segment_size, ecn);
}

RelaySendItem send_item(const EndpointId& dest, RelayUrl url, std::span<const std::uint8_t> contents,
                        std::optional<std::uint16_t> segment_size, std::optional<std::uint8_t> ecn,
                        const std::shared_ptr<BytePool>& pool) {
  PooledBytes frame(pool);
  // The buffer must hold this one frame and nothing else, since `contents_len` takes its size less
  // the fixed overhead as the length of the datagrams.
  encode_datagrams(FrameType::SendDatagrams, dest, contents, segment_size, ecn, frame.bytes());
  return RelaySendItem{dest, std::move(url), std::move(frame), std::nullopt};
}

// "relay.example." and "relay.example" yield the same name, and the port is present even where the
// URL leaves it out. Both matter because the name goes into signed bytes, where any difference in
// spelling makes another message.
std::string relay_name(const RelayUrl& url) {
  std::string_view host = url.host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return fmt::format("{}:{}", host, url.port_or_default());
}

// The length prefix fixes where the name ends and the challenge begins, so two different pairs
// cannot give the same bytes. For "ab:1" the domain text is followed by 00 04, the four characters
// and the 32 challenge bytes.
std::vector<std::uint8_t> auth_message(std::string_view relay, const Challenge& challenge) {
  std::vector<std::uint8_t> m(kAuthDomain.begin(), kAuthDomain.end());
  // A URL host is at most 253 characters; the cut only guards the width.
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(relay.size(), 0xffff));
  m.push_back(static_cast<std::uint8_t>(n >> 8));
  m.push_back(static_cast<std::uint8_t>(n & 0xff));
  m.insert(m.end(), relay.begin(), relay.begin() + n);
  m.insert(m.end(), challenge.begin(), challenge.end());
  return m;
}

// `bytes` must not point into this decoder's own buffer, which `prepare` may move or replace
// before the copy.
void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

// Makes room by the cheapest means that suffices: rewinding an empty buffer, then moving the kept
// bytes to the front, then growing. With 100 bytes of capacity and [60, 90) kept, a request for 50
// is met by the move (70 free), while one for 80 grows the buffer to 200. Nothing counts as
// received until `commit`, which must not be given more than was written into the span.
std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  if (pos_ == end_) pos_ = end_ = 0;
  if (cap_ - end_ < n && pos_ > 0) {
    // The old and new places overlap when more bytes are kept than were consumed, hence memmove.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (cap_ - end_ < n) {
    // Here pos_ is 0, either from the start or after the move, so end_ is the number of kept bytes
    // and copying from the front takes them all. Doubling keeps repeated growth rare.
    const std::size_t cap = std::max(cap_ * 2, end_ + n);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return std::span(buf_.get() + end_, n);
}

// While `n` bytes are left behind the kept ones nothing moves, even if decoded bytes lie unused in
// front.
std::span<std::uint8_t> FrameDecoder::room(std::size_t n) {
  if (cap_ - end_ < n) {
    // Room for four times the least, so that moves stay rare.
    const std::size_t kept = end_ - pos_;
    (void)prepare(kept < 3 * n ? 4 * n - kept : n);
  }
  return std::span(buf_.get() + end_, cap_ - end_);
}

// Consumes a frame only once it has been read whole and found valid. When more bytes are needed,
// or on an error, pos_ stays put, so calling again without new bytes gives the same answer.
support::Result<std::optional<FrameOrView>> FrameDecoder::next_view() {
  std::size_t avail = end_ - pos_;
  if (avail < kFrameHeaderLen) return std::optional<FrameOrView>();
  const std::uint8_t* h = buf_.get() + pos_;
  auto range = body_range(h[0]);
  if (!range) return support::fail(FrameError::UnknownType);
  std::size_t len = get_u32(h + 1);
  // Judged from the header alone, so a peer cannot make us wait for (or
  // keep) a body that could never be valid.
  if (len < range->min || len > range->max) return support::fail(FrameError::BadLength);
  // Adding the header to `len` cannot overflow, as `len` has passed its range check by now.
  if (avail < kFrameHeaderLen + len) return std::optional<FrameOrView>();
  auto body = std::span<const std::uint8_t>(h + kFrameHeaderLen, len);
  const auto type = static_cast<FrameType>(h[0]);
  std::optional<FrameOrView> out;
  // Datagrams have to branch off here: `decode_body` does not read them and would report an
  // unknown type.
  if (type == FrameType::SendDatagrams || type == FrameType::RecvDatagrams) {
    auto v = read_datagrams(type, body);
    if (!v) return std::unexpected(std::move(v).error());
    out.emplace(std::in_place_type<DatagramsView>, *v);
  } else {
    auto f = decode_body(h[0], body);
    if (!f) return std::unexpected(std::move(f).error());
    out.emplace(std::in_place_type<Frame>, std::move(*f));
  }
  // Only the offset advances and the bytes stay where they are, which keeps the spans of a
  // returned view usable.
  pos_ += kFrameHeaderLen + len;
  return out;
}

// Copies a view's contents out at once, so the frame does not depend on the buffer and may be kept
// across later reads.
support::Result<std::optional<Frame>> FrameDecoder::next() {
  QIV_TRY(auto f, next_view());
  if (!f) return std::optional<Frame>();
  return std::optional<Frame>(to_frame(std::move(*f)));
}

// A value that already is a Frame is moved through; only a view costs a copy. Any view type other
// than SendDatagrams becomes RecvDatagrams, which fits the two types `next_view` makes views of.
Frame to_frame(FrameOrView f) {
  auto* v = std::get_if<DatagramsView>(&f);
  if (!v) return std::get<Frame>(std::move(f));
  Datagrams d{std::vector<std::uint8_t>(v->contents.begin(), v->contents.end()), v->segment_size, v->ecn};
  if (v->type == FrameType::SendDatagrams) return frame::SendDatagrams{v->peer, std::move(d)};
  return frame::RecvDatagrams{v->peer, std::move(d)};
}

}  // namespace varrow::socket::transports::relay
