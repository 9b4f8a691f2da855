/*
 * Plays one side of a note exchange from blocking test code: each network step is a coroutine that
 * the peer's own runtime runs to its result before the caller goes on. `bind` has to succeed
 * first, since it alone makes a peer and fills in the endpoint that the other methods use. The
 * first `send` dials and keeps the connection; each `send` then opens a fresh stream on it for one
 * exchange. The free functions at the end prepare the identity and the data folder that such an
 * exchange relies on.
 */
#include "serve/features/testing/note_peer.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/stream_reader.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/features/note_sync.h"
#include "serve/features/talk_sync.h"
#include "serve/protocols.h"
#include "support/async/timeout.h"
#include "support/base64.h"
#include "support/encoding.h"

namespace qiv_p2p::serve::testing {

namespace {

using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;

// Applied to the dial and to the exchange separately, so a first `send` may take up to about 120
// seconds.
constexpr auto kBound = std::chrono::seconds(60);

// Made outside the coroutine (braced lists in them trip g++ 12).
std::string first_line(const std::string& note) {
  return message_line(json{{"name", ""}, {"note", note}, {"vv", ""}});
}
// Base64 because JSON text can't carry arbitrary bytes; the bytes themselves aren't checked, so a
// malformed update goes out as given.
std::string third_line(const std::vector<std::uint8_t>& updates) {
  return message_line(json{{"updates", support::base64_encode(updates)}});
}
std::vector<std::string> note_alpns() { return {std::string(alpn::kNote)}; }

// Takes its arguments by value: the writes use views of the strings, which must live in the
// coroutine's frame across each suspension.
Task<support::Result<NotePeer::Sent>> exchange(Connection connection, std::string first, std::string third) {
  QIV_CO_TRY(auto stream, co_await connection.open_bi());
  QIV_CO_TRY_VOID(co_await connection.write_all(stream, support::as_bytes(first)));
  StreamReader reader(connection, stream);
  QIV_CO_TRY(auto reply_line, co_await reader.line(kNoteStreamLimit));
  QIV_CO_TRY(json reply, note_message(reply_line, "no reply"));
  // A refusal at this point fails the whole exchange and message 3 is never sent, whereas one
  // after message 3 is a successful result with `refusal` set.
  if (auto error = reply.find("error"); error != reply.end() && error->is_string())
    co_return support::fail(error->get<std::string>());
  QIV_CO_TRY_VOID(co_await connection.write_all(stream, support::as_bytes(third)));
  // Ends only the sending direction; the node's answer is still read from the same stream.
  QIV_CO_TRY_VOID(co_await connection.finish(stream));
  QIV_CO_TRY(auto last, co_await reader.line(kNoteStreamLimit));
  NotePeer::Sent sent;
  // No line, or a line without a string "error", leaves `refusal` empty.
  if (last) {
    QIV_CO_TRY(json refused, note_message(last, "no refusal"));
    if (auto error = refused.find("error"); error != refused.end() && error->is_string())
      sent.refusal = error->get<std::string>();
  }
  co_return sent;
}

}  // namespace

// Members are destroyed in reverse order, so the connection and the endpoint go before the runtime
// they work on.
struct NotePeer::Inner {
  PeerRuntime runtime;
  std::optional<Endpoint> endpoint;
  std::optional<Connection> connection;
};

NotePeer::NotePeer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

NotePeer::~NotePeer() {
  if (inner_->endpoint) {
    Endpoint& e = *inner_->endpoint;
    // The endpoint is passed as a parameter, which the coroutine's frame keeps; a capture would
    // stay in the lambda object.
    inner_->runtime.run([](Endpoint e) -> Task<bool> {
      co_await e.close();
      co_return true;
    }(e));
  }
}

support::Result<std::unique_ptr<NotePeer>> NotePeer::bind(varrow::SecretKey key) {
  auto inner = std::make_unique<Inner>();
  auto bound = inner->runtime.run(bind_raw_peer(note_alpns(), std::move(key)));
  if (!bound) return std::unexpected(std::move(bound.error()));
  inner->endpoint.emplace(std::move(*bound));
  return std::unique_ptr<NotePeer>(new NotePeer(std::move(inner)));
}

std::string NotePeer::id() const { return inner_->endpoint->id().to_string(); }

std::size_t NotePeer::open_streams() {
  if (!inner_->connection) return 0;
  return inner_->runtime.run([](Connection c) -> Task<std::size_t> { co_return co_await c.open_streams(); }(
      *inner_->connection));
}

// `node_id` and `port` matter only until a dial succeeds; later calls use the kept connection
// whatever they name. A failed dial keeps nothing, so the next call dials again.
support::Result<NotePeer::Sent> NotePeer::send(const std::string& node_id, std::uint16_t port,
                                               const std::string& note, const std::vector<std::uint8_t>& updates) {
  if (!inner_->connection) {
    QIV_TRY(auto key, varrow::PublicKey::from_str(node_id));
    varrow::EndpointAddr at(key);
    at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, port)));
    auto dialled = inner_->runtime.run(
        [](Endpoint e, varrow::EndpointAddr at) -> Task<support::Result<Connection>> {
          co_return co_await support::async::timeout(kBound, e.connect(std::move(at), std::string(alpn::kNote)));
        }(*inner_->endpoint, std::move(at)));
    if (!dialled) return std::unexpected(std::move(dialled.error()));
    inner_->connection.emplace(std::move(*dialled));
  }
  return inner_->runtime.run(
      [](Connection c, std::string first, std::string third) -> Task<support::Result<Sent>> {
        co_return co_await support::async::timeout(kBound, exchange(std::move(c), std::move(first), std::move(third)));
      }(*inner_->connection, first_line(note), third_line(updates)));
}

support::Result<varrow::SecretKey> node_key(const std::string& home) {
  std::ifstream in(home + "/key", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  varrow::SecretKey::Bytes secret{};
  // A file that can't be opened reads as zero bytes and so fails here too.
  if (bytes.size() != secret.size()) return support::fail("not a key file");
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  return varrow::SecretKey::from_bytes(secret);
}

support::Status own_crafter(const std::filesystem::path& home, const varrow::SecretKey& key) {
  qiv_p2p_base::store::Device record;
  record.id = key.public_key().to_string();
  record.name = "crafter";
  record.kind = "laptop";
  record.added = 1;
  std::error_code ec;
  // Creates `home` as well when it is missing, so this comes before the list is written; folders
  // that already exist are no error.
  std::filesystem::create_directories(home / "notes", ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()).context("no notes folder"));
  return qiv_p2p_base::store::write_whole(home / "devices.json", qiv_p2p_base::store::devices_text({record}));
}

}  // namespace qiv_p2p::serve::testing
