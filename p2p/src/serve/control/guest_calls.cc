/*
 * Hands the menu bar's answer to the node's guest hall and confirms at once, or fails as not
 * started when the node has no hall.
 */
#include "serve/control/guest_calls.h"

#include "base/failed.h"
#include "host/guest_hall.h"

namespace qiv_p2p::serve {

Task<support::Status> answer_command(Session& session, const nlohmann::json&) {
  auto guests = session.node().guests;
  if (!guests) {
    co_return std::unexpected(qiv_p2p_base::failed::Failed::not_started("the guest hall isn't running"));
  }
  guests->answer_from_bar();
  const nlohmann::json msg1 = {{"answered", true}, {"ev", "done"}};
  co_return co_await session.say(msg1);
}

}  // namespace qiv_p2p::serve
