/*
 * Matches a peer's key against the own devices, the allow setting and the Circle's members to
 * decide what it may reach. The engine target comes from the settings and the device list alone,
 * without the Circle. The caller line tries own devices first, so a device that is also a member
 * keeps the Device role.
 */
#include "serve/answer/engine_access.h"

#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "base/white_space.h"
#include "serve/endpoint_setup.h"

namespace qiv_p2p::serve {

namespace {

bool allowed_by_setting(std::string_view peer) {
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_ENGINE_ALLOW");
  if (!text) return false;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest, so the last key is
    // compared too: "k1, k2" gives k1, then k2 with its space trimmed.
    if (qiv_p2p_base::trim_white_space(rest.substr(0, comma)) == peer) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<qiv_p2p_base::store::Device> own_device(std::string_view peer) {
  for (auto& device : qiv_p2p_base::store::devices()) {
    if (device.id == peer) return std::move(device);
  }
  return std::nullopt;
}

}  // namespace

std::optional<varrow::SocketAddr> engine_target(std::string_view peer) {
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_ENGINE_PORT");
  if (!text) return std::nullopt;
  std::optional<varrow::SocketAddr> target;
  if (auto port = parse_port(*text)) {
    target = varrow::SocketAddr::v4({127, 0, 0, 1}, *port);
  } else {
    target = varrow::SocketAddr::parse(*text);
  }
  if (!target) return std::nullopt;
  if (own_device(peer) || allowed_by_setting(peer)) return target;
  return std::nullopt;
}

Task<std::optional<qiv_identity::caller::Caller>> caller_for(Service& node, std::string_view peer,
                                                             Door door) {
  auto key = qiv_identity::Key::from_str(peer);
  if (!key) co_return std::nullopt;
  std::string circle;
  {
    auto guard = co_await node.circle_lock.lock();
    if (!guard) co_return std::nullopt;
    // Without a Circle, this node's own endpoint id serves as the circle id. The lock is let go
    // before the device list is read.
    circle = node.circle ? node.circle->circle_id() : node.endpoint.id().to_string();
  }
  qiv_identity::caller::Caller caller{.from = *key, .circle = circle};
  if (auto device = own_device(peer)) {
    caller.role = qiv_identity::access::Role::Device;
    caller.name = device->name;
    co_return caller;
  }
  // A key allowed for the engine gets the Member role even when the Circle does not list it.
  bool member = door == Door::Engine && allowed_by_setting(peer);
  if (!member) {
    auto guard = co_await node.circle_lock.lock();
    // A lock that cannot be had gives no caller, the same answer as for an unknown peer.
    if (!guard) co_return std::nullopt;
    member = node.circle && node.circle->state().members.contains(std::string(peer));
  }
  if (!member) co_return std::nullopt;
  caller.role = qiv_identity::access::Role::Member;
  caller.name = "member " + std::string(peer.substr(0, 8));
  co_return caller;
}

}  // namespace qiv_p2p::serve
