#include "serve/control/session.h"

#include <fmt/format.h>

#include "base/failed.h"
#include "serve/control/dispatch.h"

namespace qiv_p2p::serve {

namespace {

// The command as a debugging printer quotes it, so an odd "cmd" reads back
// unambiguously in the error.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

// The JSON reader's message without its library prefix.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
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

Task<support::Status> client(std::shared_ptr<Service> node, Lines& lines) {
  auto first = co_await lines.read_line();
  if (!first) {
    if (first.error().message() == "request line over 64 MiB") {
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
    request = nlohmann::json::parse(**first);
  } catch (const std::exception& e) {
    not_json = reader_message(e);
  }
  if (not_json) {
    nlohmann::json event = {{"ev", "error"}, {"kind", "Other"}, {"why", "not a request: " + *not_json}};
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
    outcome = support::fail("no command " + debug_quoted(cmd));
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
