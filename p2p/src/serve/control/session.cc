#include "serve/control/session.h"

#include <fmt/format.h>

#include "base/failed.h"
#include "identity/json_strict.h"
#include "serve/control/dispatch.h"
#include "support/async/timeout.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

// The JSON reader's message without its library prefix.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// A request nested without bound would cost the node memory and stack out
// of all proportion to its line; the parse stops at the first level too deep.
struct TooDeep {};
bool refuse_deep(int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
  if (depth > qiv_identity::kMaxJsonDepth) throw TooDeep{};
  return true;
}

}  // namespace

std::string event_line(const nlohmann::json& event) {
  // nlohmann's object type keeps members sorted by name at every level;
  // invalid UTF-8 inside a passed-through value is replaced rather than
  // failing the whole line.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

Task<support::Status> Session::say(const nlohmann::json& event) {
  co_return co_await lines_.write(event_line(event));
}

Task<support::Status> client(std::shared_ptr<Service> node, Lines& lines,
                             std::chrono::steady_clock::duration request_wait) {
  auto first = co_await support::async::timeout(request_wait, lines.read_line());
  if (!first && first.error().is(support::CommonError::TimedOut)) {
    const std::string why =
        fmt::format("no request came within {:g} s", std::chrono::duration<double>(request_wait).count());
    nlohmann::json event = {{"ev", "error"}, {"kind", "Other"}, {"why", why}};
    auto wrote = co_await lines.write(event_line(event));
    (void)wrote;
    co_return support::fail(why);
  }
  if (!first) {
    if (first.error().message() == kLineTooLong) {
      // Said to the client, then the session ends; the node goes on.
      nlohmann::json event = {{"ev", "error"}, {"kind", "Other"}, {"why", first.error().message()}};
      auto wrote = co_await lines.write(event_line(event));
      (void)wrote;
    }
    co_return std::unexpected(std::move(first.error()));
  }
  if (!*first) co_return support::Status();

  nlohmann::json request;
  std::optional<std::string> not_json;
  try {
    request = nlohmann::json::parse(**first, refuse_deep);
  } catch (const TooDeep&) {
    not_json = fmt::format("nested more than {} levels deep", qiv_identity::kMaxJsonDepth);
  } catch (const std::exception& e) {
    not_json = reader_message(e);
  }
  if (not_json) {
    nlohmann::json event = {
        {"ev", "error"}, {"kind", "Other"}, {"why", "not a request: " + *not_json}};
    co_return co_await lines.write(event_line(event));
  }

  std::string cmd;
  if (request.is_object()) {
    auto it = request.find("cmd");
    if (it != request.end() && it->is_string()) cmd = it->get<std::string>();
  }

  Session session(std::move(node), lines);
  support::Status outcome;
  if (Handler handler = find_handler(cmd)) {
    outcome = co_await handler(session, request);
  } else {
    outcome = support::fail("no command " + support::debug_quoted(cmd));
  }
  if (!outcome) {
    const support::Error& error = outcome.error();
    nlohmann::json event = {{"ev", "error"},
                            {"kind", support::to_string(qiv_p2p_base::failed::kind_of(error))},
                            {"why", error.to_string()}};
    auto wrote = co_await session.say(event);
    (void)wrote;  // the client is gone; nothing more to tell it
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
