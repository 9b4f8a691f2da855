#include "identity/key.h"

#include <mutex>

#include <openssl/bn.h>
#include <sodium.h>

#include "support/encoding.h"

namespace qiv_identity {

namespace {

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      fmt::print(stderr, "libsodium could not start\n");
      std::abort();
    }
  });
}

// Field constants of edwards25519: p = 2^255 - 19, d = -121665/121666.
struct Curve {
  BIGNUM* p;
  BIGNUM* d;
  BIGNUM* half;  // (p - 1) / 2, for Euler's criterion
  Curve() {
    p = nullptr;
    d = nullptr;
    half = nullptr;
    BN_hex2bn(&p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    BN_hex2bn(&half, "3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6");
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

}  // namespace

bool is_curve_point(std::span<const std::uint8_t, 32> bytes) {
  // y is the low 255 bits (little-endian); x exists iff (y^2 - 1) / (d y^2 + 1)
  // is a square mod p. Non-canonical y (>= p) is reduced, as decompression does.
  const Curve& c = curve();
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = bytes[31 - i];
  be[0] &= 0x7f;
  BnCtx bn;
  BN_CTX_start(bn.ctx);
  BIGNUM* y = BN_CTX_get(bn.ctx);
  BIGNUM* y2 = BN_CTX_get(bn.ctx);
  BIGNUM* u = BN_CTX_get(bn.ctx);
  BIGNUM* v = BN_CTX_get(bn.ctx);
  BIGNUM* t = BN_CTX_get(bn.ctx);
  bool ok = false;
  if (t != nullptr && BN_bin2bn(be, 32, y) != nullptr) {
    BN_nnmod(y, y, c.p, bn.ctx);
    BN_mod_sqr(y2, y, c.p, bn.ctx);
    BN_mod_sub(u, y2, BN_value_one(), c.p, bn.ctx);
    BN_mod_mul(v, y2, c.d, c.p, bn.ctx);
    BN_mod_add(v, v, BN_value_one(), c.p, bn.ctx);
    // u/v is a square iff u*v is (v != 0, since d is not a square).
    BN_mod_mul(t, u, v, c.p, bn.ctx);
    if (BN_is_zero(t)) {
      ok = true;
    } else {
      BN_mod_exp(t, t, c.half, c.p, bn.ctx);
      ok = BN_is_one(t);
    }
  }
  BN_CTX_end(bn.ctx);
  return ok;
}

support::Result<Key> Key::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!is_curve_point(bytes)) return std::unexpected(malformed("not an ed25519 public key"));
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Key(b);
}

support::Result<Key> Key::from_str(std::string_view text) {
  if (text.size() != 64) {
    return std::unexpected(malformed(fmt::format("a key is 64 hex characters, this is {}", text.size())));
  }
  auto decoded = support::hex_decode(text);
  if (!decoded) return std::unexpected(malformed("a key is hex"));
  return from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::string Key::to_string() const { return support::hex_encode(bytes_); }

std::string Key::short_form() const { return to_string().substr(0, 8); }

support::Status Key::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  sodium_ready();
  if (signature.size() != crypto_sign_BYTES) return std::unexpected(bad_signature());
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) != 0) {
    return std::unexpected(bad_signature());
  }
  return {};
}

Secret Secret::from_bytes(const Seed& seed) {
  sodium_ready();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  Key::Bytes pub;
  std::copy(std::begin(pk), std::end(pk), pub.begin());
  // A derived public key is always a curve point.
  return Secret(seed, *Key::from_bytes(pub));
}

Secret Secret::generate() {
  sodium_ready();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  Secret s = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return s;
}

Secret::Secret(const Secret& other) = default;
Secret& Secret::operator=(const Secret& other) = default;

Secret::~Secret() { sodium_memzero(seed_.data(), seed_.size()); }

Signature Secret::sign(std::span<const std::uint8_t> message) const {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

}  // namespace qiv_identity
