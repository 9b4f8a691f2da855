// Who may reach this computer's agent engine and its home door from a peer
// connection: the engine target of the old route ("brannoc/engine/1": an own
// device or a key in QIV_P2P_ENGINE_ALLOW, to the address of
// QIV_P2P_ENGINE_PORT) and the caller line of a peer (an own device, or a
// Circle member or allowed key as a member), which the engine door and the
// home door both go by.
//
// Environment and files are read afresh on every call; safe from any
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "identity/caller.h"
#include "serve/service.h"
#include "varrow/addr/socket_addr.h"

namespace qiv_p2p::serve {

// QIV_P2P_ENGINE_PORT (a bare port means 127.0.0.1) when the peer is an own
// device or listed in QIV_P2P_ENGINE_ALLOW; none otherwise, or when the
// setting is unset or does not parse.
std::optional<varrow::SocketAddr> engine_target(std::string_view peer);

// Which door a caller line is for. QIV_P2P_ENGINE_ALLOW names keys let in
// to the engine only: the home door serves this computer's folders, which
// an engine setting never meant to open.
enum class Door { Engine, Home };

// The peer's caller line, or none for a peer that is neither an own device,
// a member of this device's Circle nor (for the engine's door) listed in
// QIV_P2P_ENGINE_ALLOW. Unless the engine's door is named, the allow list
// counts for nothing.
Task<std::optional<qiv_identity::caller::Caller>> caller_for(Service& node, std::string_view peer,
                                                             Door door = Door::Home);

}  // namespace qiv_p2p::serve
