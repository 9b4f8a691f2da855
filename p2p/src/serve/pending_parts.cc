// Stand-ins for the parts of the node that are being written right now, so
// that the program links meanwhile. Each goes when its real file lands;
// this file must be empty and removed before the node is called done.
#include "serve/answer/incoming.h"
#include "serve/answer/peers.h"
#include "serve/tasks/dial.h"
#include "serve/tasks/introductions.h"
#include "serve/tasks/presence.h"
#include "serve/tasks/relayed.h"

namespace qiv_p2p::serve {

Task<bool> known(Service&, std::string_view) { co_return false; }
nlohmann::json path(const varrow::endpoint::Connection&) { return nullptr; }
bool in_house(const varrow::IpAddr&) { return false; }
bool same_prefix(const varrow::endpoint::Endpoint&, const varrow::IpAddr&) { return false; }
std::filesystem::path circle_path() { return {}; }
void note_path(std::string_view, const nlohmann::json&, bool) {}
std::optional<std::chrono::steady_clock::time_point> relayed_since(std::string_view) { return std::nullopt; }
Task<support::Result<varrow::endpoint::Connection>> dial(const varrow::endpoint::Endpoint&,
                                                         const qiv_p2p_base::store::Device&, std::string_view) {
  co_return support::fail("dial is not built yet");
}
std::optional<nlohmann::json> firewall_hint(const varrow::endpoint::Endpoint&, const qiv_p2p_base::store::Device&,
                                            const nlohmann::json&) {
  return std::nullopt;
}

Task<void> answer_connection(std::shared_ptr<Service>, varrow::endpoint::Incoming incoming) {
  auto connection = co_await std::move(incoming).wait();
  if (connection) connection->close(1, "not answered yet");
}

}  // namespace qiv_p2p::serve
