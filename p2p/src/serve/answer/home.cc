/*
 * Opens the home door to a peer in two steps: home_door_admits decides, then answer_home looks the
 * caller up afresh and spawns one task per stream.
 */
#include "serve/answer/home.h"

#include <fmt/format.h>

#include "base/stamp.h"
#include "host/door/connection.h"
#include "identity/access.h"
#include "serve/answer/engine_access.h"
#include "support/log.h"

namespace qiv_p2p::serve {

Task<bool> home_door_admits(Service& node, const std::string& peer) {
  if (!node.home) co_return false;
  auto caller = co_await caller_for(node, peer);
  co_return caller.has_value();
}

Task<support::Status> answer_home(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                  std::string peer) {
  auto caller = co_await caller_for(*node, peer);
  // The caller or the door may be gone since admission; then the connection ends without an error.
  if (!caller || !node->home) co_return support::Status();
  support::log::print_err("{} home door open to {} as {}\n", qiv_p2p_base::stamp::stamp(), caller->from.short_form(),
             qiv_identity::access::role_word(caller->role));
  for (;;) {
    auto stream = co_await connection.accept_bi();
    // The peer went away: the door has nothing more to answer.
    if (!stream) co_return support::Status();
    // Every stream gets the caller found when the connection opened, so a role changed later shows
    // only on a new connection.
    node->spawn("a home door stream", qiv_p2p_host::door::serve_caller(node->home, connection, *stream, *caller));
  }
}

}  // namespace qiv_p2p::serve
