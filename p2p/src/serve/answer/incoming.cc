#include "serve/answer/incoming.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/devices.h"
#include "base/engine_door.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/store.h"
#include "files/global.h"
#include "host/guest_hall.h"
#include "p2p-versions/exchange.h"
#include "serve/answer/bounds.h"
#include "serve/answer/circle.h"
#include "serve/answer/connection_roll.h"
#include "serve/answer/connection_watch.h"
#include "serve/answer/engine_access.h"
#include "serve/answer/forwarded.h"
#include "serve/answer/guest.h"
#include "serve/answer/home.h"
#include "serve/answer/ice.h"
#include "serve/answer/meet.h"
#include "serve/answer/notes.h"
#include "serve/answer/peers.h"
#include "serve/answer/presence_answers.h"
#include "serve/answer/receive.h"
#include "serve/answer/talk.h"
#include "serve/answer/versions_take.h"
#include "serve/features/note_sync.h"
#include "serve/features/pairing.h"
#include "serve/features/talk_sync.h"
#include "serve/features/vcall.h"
#include "serve/protocols.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow/quic/config.h"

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
  Bounds bounds;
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

// The whole surface of the node towards peers, one row per protocol. The
// bounds: first stream, idle time, streams at once, connections per key,
// longest read, longest stored text. One-exchange answers give a silent
// peer a few seconds once done; answers a device keeps its connection
// open for between exchanges give it a minute; presence is held for as
// long as the device is known. Answers that take many streams on one
// connection are left to the transport's own bound of 100 at once.
constexpr auto kDone = std::chrono::seconds(5);
constexpr auto kKept = std::chrono::seconds(60);
// A device fetching files opens a stream or two at a time; a few gets
// sending at once (each queues up to the transport's send window of 10 MB
// when unread) keep its link full.
constexpr std::size_t kBlobPeerStreams = 16;
constexpr std::size_t kBlobQueued = 40'000'000;
// Any endpoint may leave a message: enough for a visitor to say what it
// came for and follow up, and no more (each message rewrites its talk).
constexpr Leaving kGuestLeaving{200, 256 * 1024, 20, 64 * 1024, 100};
constexpr Bounds kHeld{std::chrono::seconds(0), std::chrono::seconds(0), 4, 4, 0, 0};

constexpr std::array<Row, 18> kTable{{
    {alpn::kJoin, false, always, kNone, answer_join, {kFirstStream, kDone, 2, 2, kMaxHello, kMaxHello}},
    {alpn::kSend, true, own, kNotOursLogged, receive, {kFirstStream, kDone, 2, 16, kMaxHeader, 0}},
    {alpn::kPing, true, known_peer, kNotOursLogged, answer_ping, {kFirstStream, kDone, 4, 8, kPingLimit, 0}},
    {alpn::kHere, true, known_peer, kReleased, answer_here, kHeld},
    {alpn::kCircle, true, always, kNone, answer_circle,
     {kFirstStream, kDone, 2, 2, kCircleRequestLimit, kCircleRequestLimit}},
    {alpn::kGuest, false, always, kNone, answer_guest,
     {kFirstStream, kDone, 2, 4, host::kGuestFrameLimit, 0, 0, 0, std::chrono::seconds(0), kGuestLeaving}},
    {alpn::kEngine, true, engine_route, {no_engine, 1, kNoEngineReason}, answer_engine,
     {kFirstStream, kKept, 100, 16, kPipeBuffer, 0}},
    {alpn::kEngine2, true, engine_door_route, {no_engine_door, 1, kNoEngineReason}, answer_engine_door,
     {kFirstStream, kKept, 100, 16, kPipeBuffer, 0}},
    {alpn::kHome, true, home_door_admits, {no_home, 1, "no home for you"}, answer_home,
     {kFirstStream, kKept, 100, 16, kPipeBuffer, 0}},
    {alpn::kShare, true, own_with_shares, {no_share, 1, "nothing shared with you"}, answer_share,
     {kFirstStream, kKept, 100, 16, kShareNameLimit, 0}},
    {alpn::kAbout, true, known_peer, kNotYours, answer_about, {kFirstStream, kDone, 2, 4, 0, 0}},
    {alpn::kTalk, true, known_peer, kNotYours, answer_talk, {kFirstStream, kDone, 2, 64, kTalkLineLimit, kTalkLineLimit}},
    {alpn::kVcall, true, known_peer, {no_call, 1, "not yours"}, answer_vcall,
     {kFirstStream, kKept, 100, 4, kVcallMessageLimit, kVcallMessageLimit}},
    {alpn::kMeet, true, own, kNotYours, answer_meet, {kFirstStream, kDone, 2, 4, kMeetListLimit, kMeetListLimit}},
    {alpn::kIce, true, own, kNotYours, answer_ice, {kFirstStream, kDone, 2, 4, 0, 0}},
    {alpn::kNote, true, own_or_person, kNotYours, answer_notes,
     {kFirstStream, kKept, 100, 8, kNoteStreamLimit, kNoteStreamLimit}},
    {alpn::kVersions, true, own, kNotYours, answer_versions,
     {kFirstStream, kKept, 100, 8, qiv_p2p_versions::kLongestLine, 0}},
    {alpn::kBlobs, true, own_with_files, kNotYours, answer_blobs,
     {kFirstStream, kKept, 100, 16, varrow_blobs::protocol::kMaxRequestSize, 0, kBlobPeerStreams, kBlobQueued,
      kFirstStream}},
}};

// The incoming connections of this process's node; one node runs per
// process (the tests' in-process services share it, and stay far below
// its caps).
const std::shared_ptr<ConnectionRoll>& roll() {
  static const auto kRoll = std::make_shared<ConnectionRoll>();
  return kRoll;
}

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

using qiv_p2p_base::stamp::say;

}  // namespace

std::optional<Bounds> protocol_bounds(std::string_view protocol) {
  const Row* row = row_of(protocol);
  if (row == nullptr) return std::nullopt;
  return row->bounds;
}

varrow_blobs::provider::Limits blob_provider_limits() {
  const Bounds& bounds = row_of(alpn::kBlobs)->bounds;
  const std::size_t window = varrow::quic::QuicTransportConfig::endpoint_default().send_window;
  return {bounds.peer_streams, std::max<std::size_t>(1, bounds.queued / window), bounds.read_time};
}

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

  using Standing = ConnectionRoll::Standing;
  Standing standing = Standing::Known;
  if (!qiv_p2p_base::store::is_own_device(peer) && !qiv_p2p_base::people::is_person(peer))
    standing = row->protocol == alpn::kGuest ? Standing::Guest : Standing::Stranger;
  auto watched = std::make_shared<const Connection>(connection);
  auto place = roll()->enter(watched, peer, row->protocol, standing, row->bounds.connections);
  if (!place) {
    say(fmt::format("refused {} from {}: too many connections open", protocol, who));
    connection.close(1, "too many connections");
    co_return;
  }
  node->spawn("a connection's bounds", keep_within(roll(), std::move(watched), row->bounds, *place));

  auto answered = co_await row->answer(node, connection, peer);
  if (!answered)
    say(fmt::format("an incoming connection failed: {}", answered.error().to_string()));
  // Released: a connection the answer did not close itself ends with code
  // 0 and no reason.
  connection.close(0, "");
}

}  // namespace qiv_p2p::serve
