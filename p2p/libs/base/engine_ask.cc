#include "base/engine_ask.h"

#include <array>
#include <atomic>
#include <thread>

#include "base/engine_door.h"
#include "base/engine_socket.h"
#include "base/engine_ws.h"
#include "support/crypto/ed25519.h"
#include "support/utf8.h"

namespace qiv_p2p_base::engine_ask {

using nlohmann::json;

namespace {

std::atomic<std::int64_t> g_poll_ms{std::chrono::milliseconds(kPoll).count()};
std::atomic<std::int64_t> g_read_wait_s{kReadWait.count()};

// One request of the ask's connection: the exit's "value" on success.
support::Result<json> call(engine_door::detail::WsLink& link, std::string_view tag,
                           const json& payload) {
  QIV_TRY(json exit, link.exchange(tag, payload));
  if (!engine_door::is_success(exit))
    return support::fail(fmt::format("{}: {}", tag, engine_door::failure_text(exit)));
  auto value = exit.find("value");
  return value == exit.end() ? json(nullptr) : std::move(*value);
}

std::uint64_t draw_x() {
  std::array<std::uint8_t, 8> bytes;
  support::random_bytes(bytes);
  std::uint64_t x = 0;
  for (auto b : bytes) x = (x << 8) | b;
  return x;
}

// The first `count` scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

const json* string_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The listed thread whose "id", or else "threadId", is `thread`.
const json* listed(const json& listing, const std::string& thread) {
  if (!listing.is_object()) return nullptr;
  auto threads = listing.find("threads");
  if (threads == listing.end() || !threads->is_array()) return nullptr;
  for (const auto& t : *threads) {
    const json* id = string_member(t, "id");
    if (id == nullptr) id = string_member(t, "threadId");
    if (id != nullptr && id->get_ref<const std::string&>() == thread) return &t;
  }
  return nullptr;
}

support::Result<Answer> run(engine_door::detail::WsLink& link, std::string_view question,
                            std::chrono::seconds longest) {
  QIV_TRY(json config, call(link, "server.getConfig", json::object()));
  const json* cwd = string_member(config, "cwd");
  if (cwd == nullptr) return support::fail("the far engine didn't say its home folder");
  const std::string& home = cwd->get_ref<const std::string&>();
  const char* separator = home.find('\\') != std::string::npos ? "\\" : "/";

  auto project = call(link, "projects.mutate",
                      {{"type", "project.create"},
                       {"commandId", "qiv-p2p-asks"},
                       {"projectId", "qiv-p2p-asks"},
                       {"title", "Asks from other computers"},
                       {"workspaceRoot", fmt::format("{}{}brannoc-asks", home, separator)},
                       {"createWorkspaceRootIfMissing", true}});

  const std::string text = support::utf8_lossy(question);
  const std::uint64_t x = draw_x();
  const std::string asked_id = fmt::format("ask-{:x}", x);
  auto launched =
      call(link, "orchestration.launchThread",
           {{"commandId", asked_id},
            {"threadId", asked_id},
            {"projectId", "qiv-p2p-asks"},
            {"title", first_chars(text, 60)},
            {"modelSelection", {{"instanceId", "claudeAgent"}}},
            {"initialMessage", {{"messageId", fmt::format("ask-{:x}-1", x)}, {"text", text}}}});
  if (!launched) {
    if (!project)
      return std::unexpected(std::move(launched.error()).context(project.error().to_string()));
    return std::unexpected(std::move(launched.error()));
  }
  const json* given = string_member(*launched, "threadId");
  const std::string thread = given != nullptr ? given->get<std::string>() : asked_id;
  const json by_thread = {{"threadId", thread}};

  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_ms.load()));
    QIV_TRY(json listing, call(link, "orchestration.listThreads", json::object()));
    const json* t = listed(listing, thread);
    const json* activity = t != nullptr ? string_member(*t, "activity") : nullptr;
    const std::string state = activity != nullptr ? activity->get<std::string>() : std::string();
    if (activity != nullptr && (state == "stopped" || state == "failed")) {
      auto projection = call(link, "orchestration.getThreadProjection", by_thread);
      auto failure = find(projection ? *projection : json(nullptr));
      return support::fail(fmt::format("the agent {} (thread {}): {}", state, thread,
                                       failure ? engine_door::compact(*failure) : std::string()));
    }
    if (activity != nullptr && state == "asking")
      return support::fail(fmt::format(
          "the agent is asking for an approval or an answer; open thread {} on that computer",
          thread));
    if (activity != nullptr && state == "idle") {
      auto last = t->find("lastText");
      if (last != t->end() && !last->is_null()) {
        QIV_TRY(json projection, call(link, "orchestration.getThreadProjection", by_thread));
        auto answer = last_answer(projection);
        if (!answer) answer = last->is_string() ? last->get<std::string>() : std::string();
        return Answer{thread, std::move(*answer)};
      }
    }
    if (std::chrono::steady_clock::now() > deadline)
      return support::fail(fmt::format("no answer within {} s; the thread {} is still there",
                                       longest.count(), thread));
  }
}

}  // namespace

support::Result<Answer> ask(std::uint16_t port, std::string_view question,
                            std::chrono::seconds longest) {
  const std::chrono::seconds read_wait(g_read_wait_s.load());
  // A send wait is bounded too, although a question rarely fills a buffer.
  QIV_TRY(auto socket, engine_door::detail::connect_local_tcp(port, read_wait, read_wait));
  auto link = engine_door::detail::WsLink::open(*socket, fmt::format("127.0.0.1:{}", port),
                                                "/ws?orchestrationProtocol=2");
  if (!link)
    return std::unexpected(
        std::move(link.error()).context("the far engine didn't take the WebSocket"));
  // The connection ends with the socket, without a close message, whatever
  // the outcome.
  return run(**link, question, longest);
}

std::optional<std::string> last_answer(const json& projection) {
  const json* messages = nullptr;
  if (projection.is_object()) {
    auto m = projection.find("messages");
    if (m != projection.end() && m->is_array()) {
      messages = &*m;
    } else if (auto t = projection.find("thread"); t != projection.end() && t->is_object()) {
      auto tm = t->find("messages");
      if (tm != t->end() && tm->is_array()) messages = &*tm;
    }
  }
  if (messages == nullptr) return std::nullopt;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const json* role = string_member(*it, "role");
    if (role == nullptr || role->get_ref<const std::string&>() != "assistant") continue;
    const json* text = string_member(*it, "text");
    if (text == nullptr) return std::nullopt;
    return text->get<std::string>();
  }
  return std::nullopt;
}

std::optional<json> find(const json& value) {
  if (value.is_array()) {
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
      if (auto hit = find(*it)) return hit;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    // Members are kept in ascending byte order, so walking backwards gives
    // the descending order.
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
      if (auto hit = find(*it)) return hit;
    }
    auto own = value.find("failure");
    if (own != value.end() && !own->is_null()) return *own;
  }
  return std::nullopt;
}

namespace detail {
void set_pace_for_tests(std::chrono::milliseconds poll, std::chrono::seconds read_wait) {
  g_poll_ms = poll.count();
  g_read_wait_s = std::max<std::int64_t>(1, read_wait.count());
}
}  // namespace detail

}  // namespace qiv_p2p_base::engine_ask
