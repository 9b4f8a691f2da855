/*
 * Hands one request to act on the blocking pool and says its result to the session; a failure goes
 * back to the caller and nothing is said.
 */
#include "serve/features/versions_cmd.h"

#include <functional>

#include "p2p-versions/act.h"

namespace qiv_p2p::serve {

Task<support::Status> versions_command(Session& session, const nlohmann::json& request) {
  // Without a req, act gets JSON null.
  nlohmann::json req = request.is_object() && request.contains("req") ? request["req"] : nullptr;
  auto answer = co_await session.node().blocking(qiv_p2p_versions::act, std::move(req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  nlohmann::json done = {{"ev", "done"}, {"result", std::move(*answer)}};
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
