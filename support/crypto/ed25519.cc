#include "support/crypto/ed25519.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/bn.h>
#include <sodium.h>

namespace support {

namespace {

// Field constants of edwards25519: p = 2^255 - 19, d = -121665/121666.
struct Curve {
  BIGNUM* p;
  BIGNUM* d;
  Curve() {
    p = nullptr;
    d = nullptr;
    BN_hex2bn(&p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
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

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not start\n", stderr);
      std::abort();
    }
  });
}

}  // namespace

Ed25519Public ed25519_public_of(const Ed25519Seed& seed) {
  sodium_ready();
  Ed25519Public pk;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  sodium_ready();
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  sodium_ready();
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  sodium_ready();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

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
    // The Jacobi symbol (the Legendre symbol, p being prime) says it as
    // Euler's criterion would at a fraction of an exponentiation's cost:
    // every datagram a relay forwards names its sender's key, so this runs
    // for each of them.
    const int symbol = BN_kronecker(t, c.p, bn.ctx);
    ok = symbol == 0 || symbol == 1;
  }
  BN_CTX_end(bn.ctx);
  return ok;
}

}  // namespace support
