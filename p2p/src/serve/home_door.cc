#include "serve/home_door.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/stamp.h"
#include "base/store.h"
#include "host/door/connection.h"
#include "serve/endpoint_setup.h"

namespace qiv_p2p::serve {

namespace {

using tcp = boost::asio::ip::tcp;

using qiv_p2p_base::stamp::say;

}  // namespace

std::shared_ptr<const qiv_p2p_host::door::Door> load_home(Service& node) {
  auto path = qiv_p2p_base::store::env_text("QIV_P2P_HOME_CONFIG");
  if (!path) return nullptr;
  auto home = qiv_home::door::Home::load(*path);
  if (!home) {
    say(fmt::format("home server not started: {}", home.error().to_string()));
    return nullptr;
  }
  auto door = std::make_shared<qiv_p2p_host::door::Door>();
  door->home = std::move(*home);
  door->blocking = node.blocking_pool().get_executor();
  return door;
}

void start_home_door(const std::shared_ptr<Service>& node) {
  if (!node->home) return;
  std::uint16_t port = kDefaultHomePort;
  if (auto text = qiv_p2p_base::store::env_text("QIV_P2P_HOME_PORT")) {
    if (auto parsed = parse_port(*text)) port = *parsed;
  }
  tcp::acceptor listener(node->executor);
  boost::system::error_code ec;
  tcp::endpoint at(boost::asio::ip::address_v4::any(), port);
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    say(fmt::format("home server: port {} is taken ({})", port,
                    support::Error::from_errno(ec.value()).message()));
    return;
  }
  say(fmt::format("home server on port {}", port));
  // The door's connections run on threads of their own, as many as the
  // node's runtime has. Like the runtime they are never taken down, only
  // stopped on the way out, so no answer runs while the program's own
  // objects go.
  static qiv_p2p_host::door::Workers* workers = nullptr;
  if (!workers) {
    workers = new qiv_p2p_host::door::Workers(2);
    std::atexit([] { workers->stop(); });
  }
  node->spawn("the home door",
              qiv_p2p_host::door::serve(node->home, std::move(listener),
                                        std::shared_ptr<qiv_p2p_host::door::Workers>(
                                            workers, [](qiv_p2p_host::door::Workers*) {})));
}

}  // namespace qiv_p2p::serve
