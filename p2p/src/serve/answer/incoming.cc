#include "serve/answer/incoming.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "base/devices.h"
#include "base/engine_door.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/store.h"
#include "files/global.h"
#include "serve/answer/circle.h"
#include "serve/answer/engine_access.h"
#include "serve/answer/guest.h"
#include "serve/answer/ice.h"
#include "serve/answer/home.h"
#include "serve/answer/forwarded.h"
#include "serve/answer/join.h"
#include "serve/answer/meet.h"
#include "serve/answer/notes.h"
#include "serve/answer/peers.h"
#include "serve/answer/presence_answers.h"
#include "serve/answer/receive.h"
#include "serve/answer/talk.h"
#include "serve/answer/vcall.h"
#include "serve/answer/versions_take.h"
#include "serve/protocols.h"

namespace qiv_p2p::serve {

namespace {

using varrow::endpoint::Connection;

// Whether the peer may use the row's protocol. Each rule reads the device
// list at most once.
using Admit = Task<bool> (*)(Service& node, const std::string& peer);

// A refusal's log line after the stamp (given the protocol identifier as
// text and the short peer text), or none.
using RefusalLine = std::string (*)(std::string_view protocol, std::string_view who);

struct Refusal {
  RefusalLine line;
  std::uint64_t code;
  std::string_view reason;
};

struct Row {
  std::string_view protocol;
  bool away;  // subject to the away filter
  Admit admit;
  Refusal refusal;
  Answer answer;  // null: this build has no answer for the protocol
};

Task<bool> always(Service&, const std::string&) {
  co_return true;
}

Task<bool> own(Service&, const std::string& peer) {
  co_return qiv_p2p_base::store::is_own_device(peer);
}

Task<bool> known_peer(Service& node, const std::string& peer) {
  co_return co_await known(node, peer);
}

// Circle membership alone is not enough for notes.
Task<bool> own_or_person(Service&, const std::string& peer) {
  co_return qiv_p2p_base::store::is_own_device(peer) || qiv_p2p_base::people::is_person(peer);
}

// Only whether something is shared: the share's name is looked up per
// stream.
Task<bool> own_with_shares(Service&, const std::string& peer) {
  co_return qiv_p2p_base::store::is_own_device(peer) &&
            qiv_p2p_base::store::env_text("QIV_P2P_SHARE").has_value();
}

Task<bool> engine_route(Service&, const std::string& peer) {
  co_return engine_target(peer).has_value();
}

Task<bool> engine_door_route(Service& node, const std::string& peer) {
  if (!qiv_p2p_base::engine_door::present()) co_return false;
  auto caller = co_await caller_for(node, peer, Door::Engine);
  co_return caller.has_value();
}

Task<bool> own_with_files(Service&, const std::string& peer) {
  co_return qiv_p2p_files::FILES.get() != nullptr && qiv_p2p_base::store::is_own_device(peer);
}

// Another device's blob requests, served from the shared files until the
// connection ends.
Task<support::Status> answer_blobs(std::shared_ptr<Service>, Connection connection, std::string) {
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return support::Status();
  auto serving = files->answer(std::move(connection));
  co_await std::move(serving);
  co_return support::Status();
}

std::string not_ours(std::string_view protocol, std::string_view who) {
  return fmt::format("refused {} from a device that isn't ours ({})", protocol, who);
}
std::string no_engine(std::string_view, std::string_view who) {
  return fmt::format("refused the engine to {} (not this person's device, or no engine shared)",
                     who);
}
std::string no_engine_door(std::string_view, std::string_view who) {
  return fmt::format(
      "refused the engine's door to {} (not this person's device or Circle, or no engine here)",
      who);
}
std::string no_home(std::string_view, std::string_view who) {
  return fmt::format(
      "refused the home door to {} (not this person's device or Circle, or no home server here)",
      who);
}
std::string no_share(std::string_view, std::string_view who) {
  return fmt::format("refused a shared port to {} (not this person's device, or nothing shared)",
                     who);
}
std::string no_call(std::string_view, std::string_view who) {
  return fmt::format("refused a video call from {} (not this person's device)", who);
}

constexpr Refusal kNone{nullptr, 0, ""};
constexpr Refusal kNotYours{nullptr, 1, "not yours"};
constexpr Refusal kNotOursLogged{not_ours, 1, "not yours"};
// A stranger asking to be seen is let go without a word.
constexpr Refusal kReleased{nullptr, 0, ""};

// The whole surface of the node towards peers, one row per protocol.
constexpr std::array<Row, 18> kTable{{
    {alpn::kJoin, false, always, kNone, answer_join},
    {alpn::kSend, true, own, kNotOursLogged, receive},
    {alpn::kPing, true, known_peer, kNotOursLogged, answer_ping},
    {alpn::kHere, true, known_peer, kReleased, answer_here},
    {alpn::kCircle, true, always, kNone, answer_circle},
    {alpn::kGuest, false, always, kNone, answer_guest},
    {alpn::kEngine, true, engine_route, {no_engine, 1, "no engine for you"}, answer_engine},
    {alpn::kEngine2, true, engine_door_route, {no_engine_door, 1, "no engine for you"},
     answer_engine_door},
    {alpn::kHome, true, home_door_admits, {no_home, 1, "no home for you"}, answer_home},
    {alpn::kShare, true, own_with_shares, {no_share, 1, "nothing shared with you"}, answer_share},
    {alpn::kAbout, true, known_peer, kNotYours, answer_about},
    {alpn::kTalk, true, known_peer, kNotYours, answer_talk},
    {alpn::kVcall, true, known_peer, {no_call, 1, "not yours"}, answer_vcall},
    {alpn::kMeet, true, own, kNotYours, answer_meet},
    {alpn::kIce, true, own, kNotYours, answer_ice},
    {alpn::kNote, true, own_or_person, kNotYours, answer_notes},
    {alpn::kVersions, true, own, kNotYours, answer_versions},
    {alpn::kBlobs, true, own_with_files, kNotYours, answer_blobs},
}};

const Row* row_of(std::string_view protocol) {
  for (const auto& row : kTable) {
    if (row.protocol == protocol) return &row;
  }
  return nullptr;
}

// ["Ip(1.2.3.4:5)", "relay Relay(https://r.example./)"]
std::string paths_text(const Connection& connection) {
  auto snapshot = connection.path_snapshot();
  std::string out = "[";
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const auto& remote = snapshot[i].remote();
    std::string text = (remote.is_relay() ? "relay " : "") + remote.to_string();
    if (i > 0) out += ", ";
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

void say(std::string_view line) {
  fmt::print(stderr, "{} {}\n", qiv_p2p_base::stamp::stamp(), line);
}

}  // namespace

Task<void> answer_connection(std::shared_ptr<Service> node, varrow::endpoint::Incoming incoming) {
  auto accepted = co_await std::move(incoming).wait();
  if (!accepted) {
    say(fmt::format("an incoming connection didn't complete: {}", accepted.error().to_string()));
    co_return;
  }
  Connection connection = std::move(*accepted);
  const std::string peer = connection.remote_id().to_string();
  const std::string who = peer.substr(0, 8);
  const std::string protocol = varrow::endpoint::alpn_text(connection.alpn());

  // The endpoint offers exactly the table's identifiers, so this is only a
  // guard against a layer below that lets another through.
  const Row* row = row_of(connection.alpn());
  if (row == nullptr) {
    connection.close(1, "not yours");
    co_return;
  }

  if (row->away) {
    bool passes = co_await away_allows(*node, connection, peer);
    if (!passes) {
      say(fmt::format("refused {} from outside the house (away mode; paths {})", who,
                      paths_text(connection)));
      connection.close(1, "not from outside");
      co_return;
    }
  }

  bool admitted = co_await row->admit(*node, peer);
  if (!admitted) {
    if (row->refusal.line != nullptr) say(row->refusal.line(protocol, who));
    connection.close(row->refusal.code, row->refusal.reason);
    co_return;
  }

  if (row->answer == nullptr) {
    say(fmt::format("{} from {} isn't answered in this build: closed", protocol, who));
    connection.close(1, "not answered in this build");
    co_return;
  }

  auto answered = co_await row->answer(node, connection, peer);
  if (!answered)
    say(fmt::format("an incoming connection failed: {}", answered.error().to_string()));
  // Released: a connection the answer did not close itself ends with code
  // 0 and no reason.
  connection.close(0, "");
}

}  // namespace qiv_p2p::serve
