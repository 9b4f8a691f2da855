// SPAKE2 in its symmetric form over the Ed25519 group: two sides that know
// the same password and identity each send one message and end up with the
// same 32-byte secret, without the password crossing the wire. A side that
// used another password ends up with an unrelated secret.
//
// The parameters (the blinding element S from the seed "symmetric", the
// password scalar from HKDF-SHA256 with the info "SPAKE2 pw", the SHA-256
// transcript over both password and identity hashes, the sorted messages and
// the shared element) are those of the widely used Python and Rust
// libraries, so a peer built on either can take part.
//
// One `Symmetric` belongs to one exchange and one task; its secret scalars
// are wiped when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace qiv_p2p_base::spake2 {

// Why a peer's message was refused. The messages are the variant names.
enum class Fault {
  WrongLength = 1,  // "WrongLength": not one side byte and a 32-byte element
  BadSide,          // "BadSide": the side byte is not the symmetric side's
  CorruptMessage,   // "CorruptMessage": the element is not a usable group element
};
const std::error_category& fault_category();
inline std::error_code make_error_code(Fault f) {
  return {static_cast<int>(f), fault_category()};
}

inline constexpr std::uint8_t kSymmetricSide = 'S';
inline constexpr std::size_t kMessageSize = 33;

using Message = std::array<std::uint8_t, kMessageSize>;
using Secret = std::array<std::uint8_t, 32>;

class Symmetric {
 public:
  // Picks this side's random scalar and forms its message.
  Symmetric(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity);
  Symmetric(std::string_view password, std::string_view identity);
  Symmetric(const Symmetric&) = delete;
  Symmetric& operator=(const Symmetric&) = delete;
  ~Symmetric();

  // The side byte 'S' and this side's group element.
  const Message& message() const { return message_; }

  // The shared secret from the peer's message.
  std::expected<Secret, Fault> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  std::array<std::uint8_t, 32> scalar_{};     // this side's random scalar
  std::array<std::uint8_t, 32> pw_scalar_{};  // the password as a scalar
  std::array<std::uint8_t, 32> pw_hash_{};
  std::array<std::uint8_t, 32> id_hash_{};
  Message message_{};
};

// The blinding element of the symmetric form, derived from its seed.
const std::array<std::uint8_t, 32>& symmetric_element();

namespace detail {
// HKDF-SHA256 with an empty salt.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out);
// A group element nobody knows the discrete logarithm of, from a seed.
std::array<std::uint8_t, 32> arbitrary_element(std::string_view seed);
}  // namespace detail

}  // namespace qiv_p2p_base::spake2

template <>
struct std::is_error_code_enum<qiv_p2p_base::spake2::Fault> : std::true_type {};
