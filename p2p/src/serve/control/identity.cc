#include "serve/control/identity.h"

#include "base/store.h"
#include "serve/build_text.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {

Task<nlohmann::json> state(Service& node) {
  auto guard = co_await node.paths_lock.lock();
  (void)guard;
  nlohmann::json me = {{"build", std::string(kBuild)},
                       {"id", node.endpoint.id().to_string()},
                       {"name", qiv_p2p_base::store::my_name()}};
  co_return nlohmann::json{{"ev", "state"}, {"me", me}, {"devices", nlohmann::json::array()},
                           {"people", nlohmann::json::array()}};
}

Task<support::Status> id_command(Session& session, const nlohmann::json&) {
  Service& node = session.node();
  nlohmann::json addr = nlohmann::json::parse(varrow::to_json_value(node.endpoint.addr()).dump());
  nlohmann::json done = {{"ev", "done"},
                         {"addr", std::move(addr)},
                         {"build", std::string(kBuild)},
                         {"id", node.endpoint.id().to_string()},
                         {"name", qiv_p2p_base::store::my_name()}};
  co_return co_await session.say(done);
}

Task<support::Status> watch_command(Session&, const nlohmann::json&) {
  co_return support::fail("watch is not built yet");
}

}  // namespace qiv_p2p::serve
