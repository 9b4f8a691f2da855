#include "serve/answer/versions_take.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <span>

#include <boost/asio/strand.hpp>

#include "base/devices.h"
#include "base/stamp.h"
#include "identity/json_strict.h"
#include "p2p-versions/exchange.h"
#include "p2p-versions/own_thread.h"
#include "p2p-versions/signals.h"
#include "serve/answer/device_bytes.h"
#include "serve/answer/stream_reader.h"
#include "support/async/join_set.h"
#include "support/encoding.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

constexpr std::size_t kExchangesAtOnce = 4;
// What one device's arriving objects may hold of this node's memory, over
// all its exchanges and connections: one object of the largest size and a
// queue's worth beside it. Without it each of a device's exchanges could
// hold an object being read and a queue of them.
constexpr std::size_t kDeviceBytes = qiv_p2p_versions::kLargestObject + qiv_p2p_versions::kQueueBytes;

using nlohmann::json;
using support::Error;
using varrow::endpoint::Connection;
namespace pv = qiv_p2p_versions;

std::uint64_t big_endian(const std::string& bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Too deep a line reads as no JSON at all.
json parse(const std::string& line) {
  json value = json::parse(line, nullptr, false);
  if (!value.is_discarded() && qiv_identity::too_deep(value)) return json(json::value_t::discarded);
  return value;
}

void say_arrival(const std::string& root, const std::string& from, const std::string& how,
                 std::uint64_t written) {
  support::log::print_err("{} versions: {} from {}: {} ({} objects)\n", qiv_p2p_base::stamp::stamp(),
             root.substr(0, 8), from, how, written);
}

void say_failure(const std::string& from, const std::string& why) {
  support::log::print_err("{} versions from {}: {}\n", qiv_p2p_base::stamp::stamp(), from, why);
}

std::string error_line(const std::string& why) {
  return pv::line_of(json{{"error", why}});
}

DeviceBytes& in_flight() {
  static DeviceBytes shares(kDeviceBytes);
  return shares;
}

// The writer thread is told that no more objects come whichever way the
// stream task leaves, so it never waits for ever.
struct Closing {
  std::shared_ptr<pv::ObjectQueue> queue;
  ~Closing() { queue->close(); }
};

// Everything from the offer to the answer line.
Task<support::Result<json>> exchange(std::shared_ptr<Service> node, const Connection& connection,
                                     std::int64_t stream, const std::string& from,
                                     StreamReader& reader, const DeviceBytes& shares) {
  auto said = co_await reader.line(pv::kLongestLine);
  if (!said) co_return std::unexpected(std::move(said.error()));
  json offer = *said ? parse(**said) : json(json::value_t::discarded);
  if (offer.is_discarded()) {
    co_return support::fail(
        Error("nothing said").caused_by(Error(*said ? "not JSON" : "the stream ended")));
  }
  if (!offer.is_object() || !offer.contains("root") || !offer["root"].is_string())
    co_return support::fail("no root");
  if (!offer.contains("head") || !offer["head"].is_string()) co_return support::fail("no head");
  const std::string root = offer["root"];
  const std::string head = offer["head"];

  auto have = co_await node->blocking(pv::prepare, offer, from);
  if (!have) co_return std::unexpected(std::move(have.error()));
  std::string have_line = pv::line_of(json{{"have", *have}});
  auto wrote = co_await connection.write_all(stream, support::as_bytes(have_line));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  auto queue = pv::object_queue();
  Closing closing{queue};
  pv::OwnThread<support::Result<std::uint64_t>> writer(
      [queue, root] { return pv::take_on(queue, root); });
  for (;;) {
    std::string head_bytes;
    auto kind = co_await reader.exact(1, head_bytes);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (head_bytes[0] == 0) break;
    std::string length_bytes;
    auto length_read = co_await reader.exact(8, length_bytes);
    if (!length_read) co_return std::unexpected(std::move(length_read.error()));
    std::uint64_t length = big_endian(length_bytes);
    if (length > pv::kLargestObject)
      co_return support::fail(fmt::format("an object too big ({} bytes)", length));
    // Taken before the bytes are read, given back once the writer is done
    // with them.
    auto held = co_await shares.take(connection.remote_id().to_string(),
                                     static_cast<std::size_t>(length));
    if (!held) co_return std::unexpected(std::move(held.error()));
    qiv_versions::Object object;
    object.kind = static_cast<unsigned char>(head_bytes[0]);
    auto content = co_await reader.exact(static_cast<std::size_t>(length), object.bytes,
                                         /*bounded=*/true);
    if (!content) co_return std::unexpected(std::move(content.error()));
    bool handed = co_await queue->put_async(
        pv::Arriving(std::move(object), std::make_shared<DeviceBytes::Held>(std::move(*held))));
    if (!handed) co_return support::fail("the writer stopped");
  }
  queue->close();
  auto finished = co_await writer.finished();
  if (!finished) co_return support::fail("the writer failed");
  if (!*finished) co_return std::unexpected(std::move(finished->error()));
  const std::uint64_t written = **finished;

  json names = offer.contains("names") ? offer["names"] : json();
  auto arrived = co_await node->blocking(pv::arrival, root, head, std::move(names), from);
  if (!arrived) co_return std::unexpected(std::move(arrived.error()));
  if (arrived->how != "same") {
    pv::ring();
    say_arrival(root, from, arrived->how, written);
  }
  co_return json{{"how", arrived->how}, {"kept_both", arrived->kept_both}};
}

std::string name_of(const std::string& peer) {
  for (const auto& device : qiv_p2p_base::store::devices()) {
    if (device.id == peer) return device.name;
  }
  return peer.substr(0, 8);
}

}  // namespace

Task<void> take(std::shared_ptr<Service> node, Connection connection, std::int64_t stream,
                std::string from, DeviceBytes shares) {
  StreamReader reader(connection, stream);
  auto answer = co_await exchange(node, connection, stream, from, reader, shares);
  if (answer) {
    std::string line = pv::line_of(*answer);
    auto wrote = co_await connection.write_all(stream, support::as_bytes(line));
    if (!wrote) answer = std::unexpected(std::move(wrote.error()));
  }
  if (!answer) {
    std::string why = answer.error().to_string();
    say_failure(from, why);
    // The giver may be gone already; nothing more to do about it then.
    std::string line = error_line(why);
    (void)co_await connection.write_all(stream, support::as_bytes(line));
  }
  (void)co_await connection.finish(stream);
}

Task<support::Status> answer_versions(std::shared_ptr<Service> node, Connection connection,
                                      std::string peer) {
  return answer_versions(std::move(node), std::move(connection), std::move(peer), in_flight());
}

Task<support::Status> answer_versions(std::shared_ptr<Service> node, Connection connection,
                                      std::string peer, DeviceBytes shares) {
  const std::string from = name_of(peer);
  // Each exchange may hold its queue's worth of objects: a device that opens
  // more streams at once waits for one of its exchanges to end before the
  // next is accepted.
  support::async::JoinSet<void> running;
  for (;;) {
    while (running.size() >= kExchangesAtOnce) (void)co_await running.join_next();
    auto stream = co_await connection.accept_bi();
    // The device closed the connection (or it broke): nothing more to take.
    if (!stream) break;
    running.spawn(boost::asio::make_strand(node->executor), take(node, connection, *stream, from, shares));
  }
  for (;;) {
    auto ended = co_await running.join_next();
    if (!ended) break;
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
