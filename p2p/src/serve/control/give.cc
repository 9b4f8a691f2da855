/*
 * Offers a folder's signed file together with a Circle invite on a web page in the local network,
 * for as long as the invite lasts. give_command checks the files, makes the invite, opens the port
 * and only then shows the client the address and its QR code. From there the page server and
 * follow() run side by side, joined by a channel that carries what the page reports, and the end
 * of either ends the other. The client reads "give" first, then "asked" and "joined" as they
 * happen, and "ended" with the reason.
 */
#include "serve/control/give.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/circle_log.h"
#include "base/give.h"
#include "base/give_serve.h"
#include "base/store.h"
#include "serve/control/circle_join.h"
#include "serve/control/request.h"
#include "serve/control/tickets.h"
#include "serve/ticket_addr.h"
#include "support/async/asio_error.h"
#include "support/async/channel.h"
#include "support/async/select.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

namespace fs = std::filesystem;
namespace store = qiv_p2p_base::store;
namespace give = qiv_p2p_base::give;
using nlohmann::json;
using namespace std::chrono_literals;

// Room in the channel between the page server and the session, in reports not yet passed on to the
// client.
constexpr std::size_t kAskedRoom = 32;
// Thirty years of 365 days.
constexpr auto kLongest = std::chrono::seconds(946080000);

// What give_command needs of the Circle, copied out so that it can go on without the lock.
struct Made {
  qiv_p2p_base::circle::Invite invite;
  std::string circle_name;
};

// Makes the invite under circle_lock, starting a Circle first if the node has none. The key and
// the address are fetched before the lock is taken, so the wait for the address doesn't hold up
// others that need the Circle.
Task<support::Result<Made>> make_invite(Service& node, const json& request, std::uint64_t begin,
                                        std::uint64_t until) {
  QIV_CO_TRY(auto key, store::key());
  const auto addr = co_await ticket_addr(node.endpoint);
  auto guard = co_await node.circle_lock.lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!node.circle) QIV_CO_TRY_VOID(start_circle(node, begin));
  const std::string whom = request::optional_text(request, "for").value_or("a friend");
  QIV_CO_TRY(auto invite, node.circle->invite(key, whom, until, ticket(addr)));
  // The name is read while the guard is still held.
  co_return Made{std::move(invite), node.circle->state().name};
}

// The name in the Circle's "add" entry for the invite, once there is one.
Task<std::optional<std::string>> joined_name(Service& node, const std::string& invite_id) {
  // A lock that can't be had counts as "not joined yet", so the caller simply looks again at the
  // next change.
  auto guard = co_await node.circle_lock.lock();
  if (!guard || !node.circle) co_return std::nullopt;
  for (const auto& entry : node.circle->entries()) {
    if (entry.kind != "add" || !entry.body.is_object()) continue;
    auto invite = entry.body.find("invite");
    if (invite == entry.body.end() || !invite->is_string() || *invite != invite_id) continue;
    auto name = entry.body.find("name");
    // An entry without a usable name gives an empty string and not nullopt, so the join is still
    // reported.
    co_return name != entry.body.end() && name->is_string() ? name->get<std::string>() : "";
  }
  co_return std::nullopt;
}

Task<int> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The value itself means nothing; its presence in the result of select tells that the deadline
  // has passed.
  co_return 0;
}

// The session's part while the page is up: the why of its end.
Task<support::Result<std::string>> follow(Session& session, support::async::Receiver<std::string>& asked,
                                          const std::string& invite_id,
                                          std::chrono::steady_clock::time_point deadline) {
  Service& node = session.node();
  auto changes = node.changed.subscribe();
  // Each flag drops once its source has nothing more to give. The wait for that source then parks
  // forever, because a closed channel would return at once on every pass and keep the loop
  // spinning.
  bool asked_open = true, watching = true;
  while (true) {
    auto page = [&]() -> Task<support::Result<std::string>> {
      if (!asked_open) co_await support::async::wait_forever();
      co_return co_await asked.recv();
    };
    // A change (or missed ones), the end of the signal, or nothing yet.
    enum class Change { Some, Gone, Not };
    auto change = [&]() -> Task<Change> {
      if (!watching) co_await support::async::wait_forever();
      auto got = co_await changes.recv();
      if (got) co_return Change::Some;
      // Only a closed signal is final. Another error, such as a cancelled wait, counts as no news.
      co_return got.error().is(support::CommonError::Closed) ? Change::Gone : Change::Not;
    };
    // The four waits start anew on every pass. One that was cancelled because another finished
    // first may come back as an error, which is why the branches below pass over cancellations.
    auto [said, changed, line, ended] =
        co_await support::async::select(page(), change(), session.read_line(), sleep_until(deadline));
    if (said) {
      if (said->has_value()) {
        const json event = {{"ev", "asked"}, {"what", **said}};
        QIV_CO_TRY_VOID(co_await session.say(event));
      } else if (!support::async::is_cancelled(said->error())) {
        asked_open = false;
      }
    }
    if (changed && *changed != Change::Not) {
      if (*changed == Change::Gone) {
        watching = false;
      } else if (auto name = co_await joined_name(node, invite_id)) {
        // Stops the watch after the first match, so "joined" is sent once. The page stays up until
        // the client stops it or the time runs out.
        watching = false;
        const json event = {{"ev", "joined"}, {"name", *name}};
        QIV_CO_TRY_VOID(co_await session.say(event));
      }
    }
    // A failed read ends the session with its error and the end of the client's input ends it as
    // "stopped"; a further line is ignored.
    if (line) {
      if (!line->has_value()) {
        if (!support::async::is_cancelled(line->error())) co_return std::unexpected(std::move(line->error()));
      } else if (!**line) {
        co_return std::string("stopped");
      }
    }
    if (ended) co_return std::string("the invite ended");
  }
}

}  // namespace

// Takes the port from the environment if it is set there. One leading plus is allowed, so "+8080"
// gives 8080, while "+", "-1", "80x" and "70000" are errors.
support::Result<std::uint16_t> give_port() {
  auto text = store::env_text("QIV_P2P_GIVE_PORT");
  if (!text) return kGivePort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return support::fail(fmt::format("QIV_P2P_GIVE_PORT {} isn't a port number", json(*text).dump()));
  return static_cast<std::uint16_t>(value);
}

// Minutes that are missing or no unsigned number, such as -5, 1.5 or "10", mean one hour. With 10
// minutes the result is begin + 600000.
std::uint64_t give_until(const json& request, std::uint64_t begin) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  auto minutes = request.is_object() ? request.find("minutes") : request.end();
  if (!request.is_object() || minutes == request.end() || !minutes->is_number_unsigned())
    return begin + 3600000;
  const std::uint64_t m = minutes->get<std::uint64_t>();
  // Dividing the room that is left, instead of multiplying first, finds an overflow before it can
  // happen. Such a time becomes the largest value.
  if (m > (kMost - begin) / 60000) return kMost;
  return begin + m * 60000;
}

// 16 random bytes are 128 bits. At five bits a character, 26 characters carry them.
std::string page_key() {
  std::uint8_t bytes[16];
  support::random_bytes(bytes);
  return support::base32_encode(bytes, support::Base32::Rfc4648Lower);
}

// The files and the release key are checked before the invite is made, so a missing file leaves no
// invite behind.
Task<support::Status> give_command(Session& session, const json& request) {
  Service& node = session.node();
  const fs::path dir = request::text(request, "dir");
  const std::string file = request::text(request, "file");
  for (const std::string& name : {std::string("manifest.txt"), std::string("manifest.sig"), file}) {
    std::error_code ec;
    // The error_code form doesn't throw; a path that can't be examined is reported like a missing
    // one. An empty "file" fails here too, as it leads to the folder itself.
    if (!fs::is_regular_file(dir / name, ec))
      co_return support::fail(fmt::format("no {} in {} (sign it with tools/release/sign)", name, dir.string()));
  }
  QIV_CO_TRY(std::string key_block, give::release_key_setting());
  const std::uint64_t begin = store::now_ms();
  const std::uint64_t until = give_until(request, begin);
  QIV_CO_TRY(Made made, co_await make_invite(node, request, begin, until));

  QIV_CO_TRY(std::uint16_t port, give_port());
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::acceptor listener(executor);
  try {
    boost::asio::ip::tcp::endpoint where(boost::asio::ip::address_v4::any(), port);
    listener.open(where.protocol());
    // Lets a new page bind the port while connections of an earlier one are still winding down.
    listener.set_option(boost::asio::socket_base::reuse_address(true));
    listener.bind(where);
    // Listening starts before the address is shown, so a browser that comes at once is queued and
    // not refused.
    listener.listen();
  } catch (const boost::system::system_error& e) {
    co_return support::fail(support::Error(e.code()).context(fmt::format("port {} is taken", port)));
  }

  std::string host;
  // A host from the environment is used as it stands, and the search for a LAN address is skipped.
  if (auto given = store::env_text("QIV_P2P_GIVE_HOST")) {
    host = *given;
  } else {
    auto addrs = node.endpoint.addr().ip_addrs();
    auto lan = give::lan_ip(addrs);
    if (!lan) co_return support::fail("no LAN address to show");
    host = lan->to_string();
  }
  const std::string path = page_key();
  const std::string url = fmt::format("http://{}:{}/{}/", host, port, path);

  auto gift = std::make_shared<give::Gift>();
  gift->path = path;
  gift->giver = store::my_name();
  gift->circle = made.circle_name;
  gift->invite = qiv_p2p_base::circle::line(made.invite);
  gift->folder = dir;
  gift->file = file;
  gift->key_block = std::move(key_block);
  auto [asked_tx, asked_rx] = support::async::channel<std::string>(kAskedRoom);

  // Both pictures are made before anything is shown, so a failure here ends the command without a
  // "give" event.
  QIV_CO_TRY(auto qr, give::qr_text(url));
  QIV_CO_TRY(auto svg, give::qr_svg(url));
  const std::string invite_id = made.invite.id();
  const json shown = {{"ev", "give"}, {"circle", made.circle_name}, {"invite", invite_id}, {"qr", qr},
                      {"svg", svg},   {"until", until},             {"url", url}};

  const std::uint64_t longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLongest).count();
  // An end that isn't after `begin` leaves 0 ms, so the page ends at once. The cap is for the
  // other extreme: the largest value give_until can return would overflow the clock's signed
  // count, and thirty years fit.
  const auto left = std::chrono::milliseconds(std::min(until > begin ? until - begin : 0, longest_ms));
  const auto deadline = std::chrono::steady_clock::now() + left;

  // The page runs exactly as long as the session's part: whichever way
  // that ends (the invite's time, the client's stop, a failure), the page
  // server is cancelled with it and its port closes.
  auto serving = [](boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const give::Gift> gift,
                    support::async::Sender<std::string> events) -> Task<int> {
    co_await give::serve(std::move(listener), std::move(gift), std::move(events));
    co_return 0;
  };
  auto session_part = [&]() -> Task<support::Result<std::string>> {
    // Said before follow() starts, so "give" comes ahead of any "asked" or "joined".
    QIV_CO_TRY_VOID(co_await session.say(shown));
    co_return co_await follow(session, asked_rx, invite_id, deadline);
  };
  auto [served, why] = co_await support::async::select(
      serving(std::move(listener), gift, std::move(asked_tx)), session_part());
  (void)served;
  // No result from the session's part means that the page server ended first.
  if (!why) co_return support::fail("the giver page stopped");
  if (!why->has_value()) co_return std::unexpected(std::move(why->error()));
  const json ended = {{"ev", "ended"}, {"why", **why}};
  co_return co_await session.say(ended);
}

}  // namespace qiv_p2p::serve
