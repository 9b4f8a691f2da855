// The orchestration session over the engine door, and guest proposals.
#include "base/engine_door.h"
#include "base/engine_socket.h"
#include "base/engine_ws.h"
#include "base/store.h"
#include "support/utf8.h"

namespace qiv_p2p_base::engine_door {

using nlohmann::json;
using qiv_identity::caller::Caller;

// Returns one Exit for each request, in order. A declined request is still an Exit, so the caller
// has to check each value; an error means the exchange itself broke down. Exits gathered before an
// error are dropped, although the engine may already have acted on those requests.
support::Result<std::vector<json>> session(const Caller& caller,
                                           std::span<const Request> requests) {
  QIV_TRY(auto socket, detail::connect_door());
  // Must be written before the handshake, as the engine expects this line ahead of the upgrade. A
  // caller that breaks its role rules fails here, with the connection already open.
  QIV_TRY(std::string line, caller.to_line());
  QIV_TRY_VOID(socket->write_all(line));
  auto link = detail::WsLink::open(*socket, "qiv", "/ws?orchestrationProtocol=2");
  if (!link)
    return std::unexpected(std::move(link.error()).context("the engine didn't take the WebSocket"));
  std::vector<json> exits;
  exits.reserve(requests.size());
  // Each request waits for its Exit before the next is sent, so a later one can build on an
  // earlier one.
  for (const auto& request : requests) {
    QIV_TRY(json exit, (*link)->exchange(request.tag, request.payload));
    exits.push_back(std::move(exit));
  }
  (*link)->close();
  return exits;
}

// Gives back the thread's id. A decline by the engine becomes a Refused; errors from session()
// pass through as they are.
support::Result<std::string> propose(const qiv_identity::Key& device, std::string_view name,
                                     std::string_view circle, const qiv_identity::Key& guest,
                                     std::string_view text, std::string_view message_id,
                                     std::optional<std::uint64_t> written_at) {
  const std::string guest_text = guest.to_string();
  // Depends on the guest's key alone, so repeated proposals from one guest land in the same
  // thread.
  const std::string g = guest_text.substr(0, 16);
  const std::string thread = fmt::format("guest-{}", g);
  const std::string title = fmt::format("Guest {}", guest.short_form());
  const std::string guests_folder = support::utf8_lossy((store::home() / "guests").string());

  const Caller as_device{1,
                         device,
                         qiv_identity::access::Role::Device,
                         std::string(name),
                         std::string(circle),
                         std::nullopt};

  // The project comes first because the thread names it. Its ids are fixed, so each proposal
  // repeats the same request.
  const Request setup[] = {
      {"projects.mutate",
       {{"type", "project.create"},
        {"commandId", "qiv-p2p-guests"},
        {"projectId", "qiv-p2p-guests"},
        {"title", "Guests"},
        {"workspaceRoot", guests_folder},
        {"createWorkspaceRootIfMissing", true}}},
      {"orchestration.launchThread",
       {{"commandId", fmt::format("launch-{}", thread)},
        {"threadId", thread},
        {"projectId", "qiv-p2p-guests"},
        {"title", title},
        {"modelSelection", {{"instanceId", "claudeAgent"}}},
        {"proposers", json::array({guest_text})}}},
  };
  QIV_TRY(auto made, session(as_device, setup));
  if (!is_success(made.at(0)))
    return support::fail(Refused{
        fmt::format("the engine wouldn't make the Guests project: {}", failure_text(made[0]))}
                             .error());
  if (!is_success(made.at(1)))
    return support::fail(Refused{
        fmt::format("the engine wouldn't make the guest's thread: {}", failure_text(made[1]))}
                             .error());

  const Caller as_guest{1,     guest, qiv_identity::access::Role::Guest, std::nullopt, std::nullopt,
                        device};

  // The message id is part of both ids: for "m7" the command is propose-, the guest's 16
  // characters, then -m7.
  const Request proposal[] = {
      {"orchestration.propose",
       {{"threadId", thread},
        {"commandId", fmt::format("propose-{}-{}", g, message_id)},
        {"messageId", fmt::format("guest-{}-{}", g, message_id)},
        {"text", std::string(text)},
        {"writtenAt", written_at ? json(iso_ms(*written_at)) : json(nullptr)}}},
  };
  QIV_TRY(auto proposed, session(as_guest, proposal));
  if (!is_success(proposed.at(0)))
    return support::fail(
        Refused{fmt::format("the engine refused the message: {}", failure_text(proposed[0]))}
            .error());
  return thread;
}

}  // namespace qiv_p2p_base::engine_door
