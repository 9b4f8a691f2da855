#include "serve/features/versions_cmd.h"

#include <functional>

#include "p2p-versions/act.h"

namespace qiv_p2p::serve {

Task<support::Status> versions_command(Session& session, const nlohmann::json& request) {
  nlohmann::json req = request.is_object() && request.contains("req") ? request["req"] : nullptr;
  // Bound first: g++ 12 destroys a temporary callable of a co_await
  // expression twice.
  std::function<support::Result<nlohmann::json>()> acting = [req] {
    return qiv_p2p_versions::act(req);
  };
  auto answer = co_await session.node().blocking(std::move(acting));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  nlohmann::json done = {{"ev", "done"}, {"result", std::move(*answer)}};
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
