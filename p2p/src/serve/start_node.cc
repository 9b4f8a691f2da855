#include "serve/start_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/circle_log.h"
#include "base/devices.h"
#include "base/people.h"
#include "base/record_file.h"
#include "base/stale_parts.h"
#include "base/stamp.h"
#include "base/store.h"
#include "files/global.h"
#include "host/guest_hall.h"
#include "host/ice.h"
#include "serve/answer/incoming.h"
#include "serve/answer/peers.h"
#include "serve/data_folder.h"
#include "serve/endpoint_setup.h"
#include "serve/features/folder_sync.h"
#include "serve/features/note_sync.h"
#include "serve/features/outbox.h"
#include "serve/home_door.h"
#include "serve/relay_access.h"
#include "serve/tasks/relay_watchdog.h"
#include "serve/tasks/page_tasks.h"
#include "serve/tasks/presence.h"
#include "serve/tasks/turn_logins.h"
#include "serve/times.h"
#include "support/async/pause.h"
#include "support/log.h"
#include "support/utf8.h"
#include "varrow/socket/socket.h"

namespace qiv_p2p::serve {

namespace {

// The accept loop: every incoming connection gets a task of its own before
// any handshake; the loop ends when the endpoint closes.
Task<void> accept_loop(std::shared_ptr<Service> node) {
  while (true) {
    auto incoming = co_await node->endpoint.accept().wait();
    if (!incoming) co_return;
    node->spawn("a peer connection", answer_connection(node, std::move(*incoming)));
  }
}

// The blob store with the shared files, set for the node's features; false
// when it can't be opened, said in the log the first time.
Task<bool> open_files(bool first) {
  const auto folder = qiv_p2p_base::store::home() / "files";
  auto files = co_await qiv_p2p_files::Files::open(folder, blob_provider_limits());
  if (!files) {
    if (first) support::log::print_err("{} files: {}\n", qiv_p2p_base::stamp::stamp(), files.error().to_string());
    co_return false;
  }
  (void)qiv_p2p_files::FILES.set(std::move(*files));
  if (!first) support::log::print_err("{} files: the file store is open\n", qiv_p2p_base::stamp::stamp());
  co_return true;
}

// A store that could not open (a disk full as the node started) is tried
// again now and then, so that the shared files come back once there is
// room, without a restart.
Task<void> open_files_later(std::shared_ptr<Service> node) {
  while (!node->endpoint.is_closed()) {
    co_await support::async::pause(times::scaled(std::chrono::seconds(30)));
    const bool opened = co_await open_files(false);
    if (opened) co_return;
  }
}

}  // namespace

Task<support::Result<std::shared_ptr<Service>>> start_node() {
  const auto home = qiv_p2p_base::store::home();
  tidy_at_start(home);
  std::uint16_t port = kDefaultPort;
  if (auto text = qiv_p2p_base::store::env_text("QIV_P2P_PORT")) {
    auto parsed = parse_port(*text);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    port = *parsed;
  }
  auto endpoint = co_await bind_endpoint(port);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

  auto executor = co_await boost::asio::this_coro::executor;
  // The relay watchdog watches the endpoint until it closes.
  boost::asio::co_spawn(boost::asio::make_strand(executor), relay_watchdog(*endpoint), boost::asio::detached);

  auto node = std::make_shared<Service>(std::move(*endpoint), executor);
  // A log that doesn't read (and has no good copy) stays out of the node:
  // start_circle then refuses to start a new Circle over it.
  if (auto text = qiv_p2p_base::record_file::read(circle_path(), circle_log_reads); !text) {
    qiv_p2p_base::stamp::say(fmt::format("the Circle: {}", text.error().to_string()));
  } else if (*text) {
    node->circle = *qiv_p2p_base::circle::Log::parse(**text);
  }
  node->ice = std::make_shared<host::Ice>(host::IceSettings::from_env(),
                                          node->endpoint.inner()->socket()->dns_resolver);
  node->guests = std::make_shared<host::GuestHall>(qiv_p2p_base::store::my_name(),
                                                   node->endpoint.id().bytes(), node->ice,
                                                   times::scaled(host::kGuestQuiet));
  node->hall = make_hall(node, guest_side(node->guests, node->ice));

  node->home = load_home(*node);

  // Without the blob store the node runs on.
  if (!qiv_p2p_files::FILES.get()) {
    const bool opened = co_await open_files(true);
    if (!opened) node->spawn("the file store", open_files_later(node));
  }

  // The notes open before the keeping loop starts, which makes their
  // automatic versions.
  auto notes_changed = open_notes(node);
  start_folder_versions(node);
  if (notes_changed) start_note_sync(node, std::move(*notes_changed));

  node->spawn("the page host", host::serve_page(node->hall));

  start_home_door(node);

  for (auto& device : qiv_p2p_base::store::devices()) reach(node, std::move(device));
  for (auto& device : qiv_p2p_base::people::all()) reach(node, std::move(device));
  node->spawn("the presence loop", presence_loop(node));
  node->spawn("the TURN logins", turn_logins(node));
  node->spawn("the engine delivery", engine_delivery(node));
  node->spawn("the outbox flush", flush_outbox(node, std::nullopt));
  start_page_channels(node, *node->hall);
  // A relay of the user's own may ask this node whom to let in.
  if (auto text = qiv_p2p_base::store::env_text("QIV_P2P_ACCESS_PORT")) {
    auto access_port = parse_port(*text);
    if (!access_port) co_return std::unexpected(std::move(access_port.error()));
    node->spawn("the relay access service", serve_access(node, *access_port));
  }
  // Before any receipt can start: part files killed transfers left behind.
  for (const auto& removed : co_await node->blocking([] {
         return qiv_p2p_base::stale_parts::remove_stale(qiv_p2p_base::store::downloads());
       }))
    support::log::print_err("{} removed {}, left by a transfer that didn't finish\n",
               qiv_p2p_base::stamp::stamp(), support::debug_quoted(removed.string()));
  node->spawn("the accept loop", accept_loop(node));
  co_return node;
}

}  // namespace qiv_p2p::serve
