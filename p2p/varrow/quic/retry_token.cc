/*
 * Writes a token as the magic byte, a random nonce and a sealed body, which holds the binding, the
 * time and the original id. Opening unseals the body, builds the binding again from what the
 * Initial shows and compares the bytes before reading the rest. Both sides go through put_binding,
 * so a change to its fields or their order makes tokens already handed out fail to open.
 */
#include "varrow/quic/retry_token.h"

#include <cstring>

#include <sodium.h>

namespace varrow::quic::retry_token {

namespace {

constexpr std::size_t kNonce = tls::TlsTokenKey::kNonceLength;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length goes first, so open knows where the id ends.
void put_cid(std::vector<std::uint8_t>& out, const Cid& c) {
  out.push_back(c.len);
  out.insert(out.end(), c.data.begin(), c.data.begin() + c.len);
}
// What ties a token to its client and Retry, apart from the original id.
void put_binding(std::vector<std::uint8_t>& out, const UdpAddr& client, const Cid& retry_scid,
                 std::uint32_t version) {
  put_u32(out, version);
  out.insert(out.end(), client.ip.begin(), client.ip.end());
  out.push_back(static_cast<std::uint8_t>(client.port >> 8));
  out.push_back(static_cast<std::uint8_t>(client.port));
  put_u32(out, client.scope_id);
  put_cid(out, retry_scid);
}

}  // namespace

bool is_ours(std::span<const std::uint8_t> token) { return !token.empty() && token[0] == kMagic; }

support::Result<std::vector<std::uint8_t>> make(const tls::TlsTokenKey& key, const UdpAddr& client, const Cid& odcid,
                                                const Cid& retry_scid, std::uint32_t version, Nanos now) {
  std::vector<std::uint8_t> plain;
  plain.reserve(96);
  put_binding(plain, client, retry_scid, version);
  put_u64(plain, now);
  put_cid(plain, odcid);
  std::array<std::uint8_t, kNonce> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  // Seals in place: from here `plain` holds the sealed bytes, and its size is taken only after
  // this.
  QIV_TRY_VOID(key.seal(nonce, plain));
  std::vector<std::uint8_t> token;
  token.reserve(1 + kNonce + plain.size());
  token.push_back(kMagic);
  token.insert(token.end(), nonce.begin(), nonce.end());
  token.insert(token.end(), plain.begin(), plain.end());
  return token;
}

std::optional<Cid> open(const tls::TlsTokenKey& key, std::span<const std::uint8_t> token, const UdpAddr& client,
                        const Cid& dcid, std::uint32_t version, Nanos now) {
  // The length check must come before the slices below, which need a whole nonce.
  if (!is_ours(token) || token.size() < 1 + kNonce) return std::nullopt;
  auto plain = key.open(token.subspan(1).first<kNonce>(), token.subspan(1 + kNonce));
  if (!plain) return std::nullopt;
  std::vector<std::uint8_t> want;
  put_binding(want, client, dcid, version);
  // binding, then the time (8 bytes), then the original id (length, bytes).
  if (plain->size() < want.size() + 8 + 1 || std::memcmp(plain->data(), want.data(), want.size()) != 0)
    return std::nullopt;
  // At least nine bytes are left past the binding, enough for the time and the length byte.
  std::size_t at = want.size();
  Nanos made = 0;
  for (int i = 0; i < 8; ++i) made = (made << 8) | (*plain)[at++];
  // A token exactly kLifetime old still opens; a nanosecond more, or a time ahead of `now`, is
  // refused.
  if (made > now || now - made > kLifetime) return std::nullopt;
  const std::size_t len = (*plain)[at++];
  // QUIC v1 ids have at most 20 bytes; the exact size leaves no room for trailing ones.
  if (len > 20 || plain->size() != at + len) return std::nullopt;
  return Cid::from(std::span(*plain).subspan(at, len));
}

}  // namespace varrow::quic::retry_token
