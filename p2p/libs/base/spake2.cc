#include "base/spake2.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace qiv_p2p_base::spake2 {

namespace {

class FaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "spake2"; }
  std::string message(int code) const override {
    switch (static_cast<Fault>(code)) {
      case Fault::WrongLength:
        return "WrongLength";
      case Fault::BadSide:
        return "BadSide";
      case Fault::CorruptMessage:
        return "CorruptMessage";
    }
    return "unknown SPAKE2 fault";
  }
};

using Point = std::array<std::uint8_t, 32>;

// The neutral element (x 0, y 1), which libsodium's scalar multiplication
// never returns but its addition accepts.
constexpr Point kIdentity = {1};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "spake2: %s\n", what);
  std::abort();
}

void ensure_sodium() {
  if (sodium_init() < 0) broken("libsodium cannot start");
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// The password as a scalar: 48 HKDF bytes read as one big-endian number,
// reduced modulo the group order. The 16 bytes beyond the order's size keep
// the reduction's bias negligible.
std::array<std::uint8_t, 32> password_scalar(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, 48> expanded;
  detail::hkdf_sha256(password, "SPAKE2 pw", expanded);
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(expanded.begin(), expanded.end(), wide.begin());
  std::array<std::uint8_t, 32> scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  sodium_memzero(expanded.data(), expanded.size());
  sodium_memzero(wide.data(), wide.size());
  return scalar;
}

// scalar * S; the neutral element for a scalar of 0.
Point times_symmetric(const std::array<std::uint8_t, 32>& scalar) {
  Point out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), symmetric_element().data()) != 0)
    return kIdentity;
  return out;
}

}  // namespace

const std::error_category& fault_category() {
  static const FaultCategory category;
  return category;
}

namespace detail {

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
  ensure_sodium();
  // Extract with an empty salt: HMAC pads its key with zeros, so this is the
  // salt of 32 zero bytes that HKDF prescribes.
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk;
  crypto_auth_hmacsha256_state state;
  const unsigned char no_salt = 0;
  crypto_auth_hmacsha256_init(&state, &no_salt, 0);
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());

  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> block{};
  std::size_t block_len = 0;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, block.data(), block_len);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(info.data()),
                                  info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    block_len = block.size();
    std::size_t take = std::min(block.size(), out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(&state, sizeof state);
}

// From 48 HKDF bytes of the seed, read big-endian modulo the field prime,
// the first y upwards whose point (with the even x) is on the curve, times
// the cofactor 8 so that it lies in the prime-order group.
std::array<std::uint8_t, 32> arbitrary_element(std::string_view seed) {
  std::array<std::uint8_t, 48> expanded;
  hkdf_sha256(support::as_bytes(seed), "SPAKE2 arbitrary element", expanded);

  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  BnPtr y(BN_bin2bn(expanded.data(), static_cast<int>(expanded.size()), nullptr), &BN_free);
  BnPtr prime(BN_new(), &BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!y || !prime || !ctx) broken("out of memory");
  // 2^255 - 19
  if (!BN_set_bit(prime.get(), 255) || !BN_sub_word(prime.get(), 19) ||
      !BN_nnmod(y.get(), y.get(), prime.get(), ctx.get()))
    broken("field arithmetic failed");

  for (int tries = 0; tries < 1000; ++tries) {
    Point candidate;
    if (BN_bn2lebinpad(y.get(), candidate.data(), static_cast<int>(candidate.size())) != 32)
      broken("field element does not fit");
    if (support::is_curve_point(candidate)) {
      Point p = candidate;
      bool ok = true;
      for (int doubling = 0; doubling < 3 && ok; ++doubling)
        ok = crypto_core_ed25519_add(p.data(), p.data(), p.data()) == 0;
      // A point of small order lands on the neutral element; try the next.
      if (ok && p != kIdentity && crypto_core_ed25519_is_valid_point(p.data()) == 1) return p;
    }
    if (!BN_add_word(y.get(), 1) || !BN_nnmod(y.get(), y.get(), prime.get(), ctx.get()))
      broken("field arithmetic failed");
  }
  broken("no curve point near the seed");
}

}  // namespace detail

const std::array<std::uint8_t, 32>& symmetric_element() {
  static const Point element = detail::arbitrary_element("symmetric");
  return element;
}

Symmetric::Symmetric(std::span<const std::uint8_t> password,
                     std::span<const std::uint8_t> identity) {
  ensure_sodium();
  pw_scalar_ = password_scalar(password);
  pw_hash_ = sha256(password);
  id_hash_ = sha256(identity);
  crypto_core_ed25519_scalar_random(scalar_.data());

  Point own;
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), scalar_.data()) != 0)
    broken("a random scalar gave the neutral element");
  Point blinding = times_symmetric(pw_scalar_);
  message_[0] = kSymmetricSide;
  if (crypto_core_ed25519_add(message_.data() + 1, own.data(), blinding.data()) != 0)
    broken("adding two group elements failed");
  sodium_memzero(own.data(), own.size());
}

Symmetric::Symmetric(std::string_view password, std::string_view identity)
    : Symmetric(support::as_bytes(password), support::as_bytes(identity)) {}

Symmetric::~Symmetric() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

std::expected<Secret, Fault> Symmetric::finish(std::span<const std::uint8_t> peer_message) const {
  if (peer_message.size() != kMessageSize) return std::unexpected(Fault::WrongLength);
  if (peer_message[0] != kSymmetricSide) return std::unexpected(Fault::BadSide);
  auto peer = peer_message.subspan<1, 32>();
  // Only elements of the prime-order group: a small-order component would
  // let a peer learn bits of our scalar.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1)
    return std::unexpected(Fault::CorruptMessage);

  Point blinding = times_symmetric(pw_scalar_);
  Point unblinded;
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), blinding.data()) != 0)
    return std::unexpected(Fault::CorruptMessage);
  Point shared;
  // Fails when the unblinded element is the neutral one: the peer sent
  // exactly our blinding, and there is no secret to share.
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0)
    return std::unexpected(Fault::CorruptMessage);

  // Neither side knows which message is "first", so both sort them.
  std::span<const std::uint8_t> own(message_.data() + 1, 32);
  std::span<const std::uint8_t> first = own, second = peer;
  if (!std::lexicographical_compare(own.begin(), own.end(), peer.begin(), peer.end()))
    std::swap(first, second);

  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  crypto_hash_sha256_update(&h, pw_hash_.data(), pw_hash_.size());
  crypto_hash_sha256_update(&h, id_hash_.data(), id_hash_.size());
  crypto_hash_sha256_update(&h, first.data(), first.size());
  crypto_hash_sha256_update(&h, second.data(), second.size());
  crypto_hash_sha256_update(&h, shared.data(), shared.size());
  Secret key;
  crypto_hash_sha256_final(&h, key.data());
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  sodium_memzero(&h, sizeof h);
  return key;
}

}  // namespace qiv_p2p_base::spake2
