/*
 * Carries a pairing over two streams: frames with a length in front, a SPAKE2 exchange over them,
 * and the JSON record of each side. handshake sends its key-exchange message, reads the peer's and
 * derives a key, then swaps keyed hashes of the two role names; it returns the key only after the
 * peer's hash has matched. The two ends must be given opposite roles and the same code.
 */
#include "base/join.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/failed.h"
#include "base/pictures.h"
#include "base/spake2.h"
#include "identity/json_strict.h"
#include "support/encoding.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p_base::join {

namespace {

using nlohmann::json;

// Most that read_frame grows its payload by at once: 200000 bytes take three steps of 65536 and
// one of 3392.
constexpr std::size_t kReadStep = 64 * 1024;

support::Error too_big(std::size_t length) {
  return support::Error(fmt::format("a frame of {} bytes is too big", length));
}

// Shows that the sender holds the key without revealing it; the label makes the two directions
// differ.
support::Digest confirmation(const support::Digest& key, std::string_view label) {
  return support::blake3_keyed(key, support::as_bytes(label));
}

support::Result<std::string> text_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return support::fail(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return support::fail(fmt::format("`{}` is not a string", name));
  return it->get<std::string>();
}

}  // namespace

// Keeps only a view of the bytes across its awaits, so the caller must hold them until the task is
// done.
Task<support::Status> write_frame(SendStream& send, std::span<const std::uint8_t> bytes) {
  // Checked before the cast, which would drop the high bits: 2^32 + 1 bytes would be announced as
  // 1.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    co_return support::fail(too_big(bytes.size()));
  auto n = static_cast<std::uint32_t>(bytes.size());
  std::array<std::uint8_t, 4> length = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto wrote = co_await send.write_all(length);
  if (!wrote) co_return wrote;
  if (bytes.empty()) co_return support::Status{};
  co_return co_await send.write_all(bytes);
}

Task<support::Status> write_frame(SendStream& send, std::string_view bytes) {
  co_return co_await write_frame(send, support::as_bytes(bytes));
}

Task<support::Result<std::vector<std::uint8_t>>> read_frame(RecvStream& recv, std::size_t max) {
  std::array<std::uint8_t, 4> head;
  auto got = co_await recv.read_exact(head);
  if (!got) co_return std::unexpected(std::move(got).error());
  std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                       (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (length > max) co_return support::fail(too_big(length));
  // Grown as the bytes come, so a peer that names a large length and then
  // stalls holds no more than one step of memory.
  std::vector<std::uint8_t> payload;
  while (payload.size() < length) {
    std::size_t at = payload.size();
    // The last step takes only what is left, so no byte of a following frame is consumed.
    payload.resize(at + std::min(kReadStep, length - at));
    auto body = co_await recv.read_exact(std::span(payload).subspan(at));
    if (!body) co_return std::unexpected(std::move(body).error());
  }
  co_return payload;
}

std::string identity_text(std::string_view my_key, std::string_view peer_key) {
  auto [low, high] = std::minmax(my_key, peer_key);
  return fmt::format("{} {} {}", kProtocol, low, high);
}

Task<support::Result<support::Digest>> handshake(SendStream& send, RecvStream& recv,
                                                 std::string_view code, std::string_view my_key,
                                                 std::string_view peer_key, bool inviter,
                                                 const BeforeConfirming& before_confirming) {
  spake2::Symmetric exchange(code, identity_text(my_key, peer_key));
  // Both sides write before they read, so neither waits for the other to begin.
  QIV_CO_TRY_VOID(co_await write_frame(send, exchange.message()));
  QIV_CO_TRY(auto peer_message, co_await read_frame(recv, kMaxKeyExchangeFrame));
  // This fails for a malformed message only. A wrong code still gives a secret, just a different
  // one on each side, and is found at the confirmation.
  auto secret = exchange.finish(peer_message);
  if (!secret) {
    co_return support::fail(support::Error(
        spake2::make_error_code(secret.error()),
        fmt::format("SPAKE2: {}", spake2::make_error_code(secret.error()).message())));
  }
  support::Digest key = support::blake3_derive_key("brannoc join 1 key", *secret);
  // Only the derived key is needed from here on, so the raw secret is wiped.
  sodium_memzero(secret->data(), secret->size());

  std::string_view mine = inviter ? "inviter" : "joiner";
  std::string_view theirs = inviter ? "joiner" : "inviter";
  if (before_confirming) {
    auto may = co_await before_confirming();
    if (!may) {
      // No confirmation has gone out yet, so the peer can't test its guess.
      sodium_memzero(key.data(), key.size());
      co_return std::unexpected(std::move(may.error()));
    }
  }
  // Sent before the peer's is checked, so with differing codes both sides still get a frame to
  // judge.
  QIV_CO_TRY_VOID(co_await write_frame(send, confirmation(key, mine)));
  QIV_CO_TRY(auto peer_confirmation, co_await read_frame(recv, kMaxConfirmationFrame));
  // The other role's label is expected, so our own confirmation echoed back is refused.
  support::Digest expected = confirmation(key, theirs);
  // The size is compared first, so a short frame is never read past its end; sodium_memcmp takes
  // the same time wherever the bytes differ.
  if (peer_confirmation.size() != expected.size() ||
      sodium_memcmp(peer_confirmation.data(), expected.data(), expected.size()) != 0) {
    sodium_memzero(key.data(), key.size());
    co_return support::fail(failed::Failed::wrong_code("the code didn't match"));
  }
  co_return key;
}

std::array<std::string_view, 3> pictures(const support::Digest& key) {
  return qiv_p2p_base::pictures::derive("brannoc join 1 pictures", key);
}

std::string Hello::to_json_text() const {
  // ordered_json keeps the members in the order they are added, where plain json would sort them
  // by name.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["kind"] = kind;
  j["addr"] = varrow::to_json_value(addr);
  if (system) j["system"] = *system;
  // An indent of -1 gives one compact line. With `replace`, invalid UTF-8 becomes U+FFFD, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<Hello> Hello::from_json_text(std::string_view text) {
  QIV_TRY(json j, qiv_identity::parse_json_strict(text));
  if (!j.is_object()) return support::fail("a hello is not a JSON object");
  QIV_TRY(std::string name, text_member(j, "name"));
  QIV_TRY(std::string kind, text_member(j, "kind"));
  auto addr_it = j.find("addr");
  if (addr_it == j.end()) return support::fail("missing field `addr`");
  QIV_TRY(varrow::EndpointAddr addr, varrow::endpoint_addr_from_json(*addr_it));
  std::optional<std::string> system;
  // Null counts as absent, but any other value that isn't a string is an error.
  if (auto it = j.find("system"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return support::fail("`system` is not a string");
    system = it->get<std::string>();
  }
  return Hello{std::move(name), std::move(kind), std::move(addr), std::move(system)};
}

}  // namespace qiv_p2p_base::join
