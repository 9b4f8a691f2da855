#include "main/ask.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/store.h"
#include "main/answer.h"
#include "main/control.h"
#include "main/fields.h"
#include "main/json_text.h"
#include "main/show.h"
#include "support/utf8.h"

namespace qiv_p2p {

namespace {

// A node that went away with our bytes unread resets the socket instead of
// closing it, and one that is gone refuses our writes; for the person each
// is the same early end as a plain close.
bool node_went_away(const support::Error& e) {
  return e.has(std::error_code(ECONNRESET, std::generic_category())) ||
         e.has(std::error_code(EPIPE, std::generic_category()));
}

}  // namespace

support::Status ask(const nlohmann::json& request, Terminal& terminal) {
  const nlohmann::json& cmd = member(request, "cmd");
  bool watching = cmd.is_string() && cmd.get_ref<const std::string&>() == "watch";
  auto failed = [&](support::Error e) {
    if (!watching && node_went_away(e)) return support::fail(std::string(kClosedEarly));
    return support::fail(std::move(e));
  };

  QIV_TRY(Connection conn, control());
  if (auto sent = conn.writer.write_all(json_text(request) + "\n"); !sent)
    return failed(std::move(sent).error());
  bool json_mode = qiv_p2p_base::store::env_text("QIV_P2P_JSON").has_value();

  for (;;) {
    auto line = conn.reader.next_line();
    if (!line) return failed(std::move(line).error());
    if (!*line) {
      if (watching) return {};
      return support::fail(std::string(kClosedEarly));
    }
    if (!support::is_utf8(**line)) return support::fail("a line from the node is not UTF-8 text");
    nlohmann::json event;
    try {
      event = nlohmann::json::parse(**line);
    } catch (const nlohmann::json::parse_error& e) {
      return support::fail(parse_message(e));
    }

    const nlohmann::json& ev = member(event, "ev");
    std::string_view name =
        ev.is_string() ? std::string_view(ev.get_ref<const std::string&>()) : "";
    if (json_mode || name == "state") {
      terminal.out << json_text(event) << "\n";
    } else {
      show(event, terminal.out);
    }
    // Someone may be watching through a pipe; each event shows at once.
    terminal.out.flush();

    if (name == "done" || name == "ended") return {};
    if (name == "error") {
      const nlohmann::json& why = member(event, "why");
      return support::fail(why.is_string() ? clean(why.get_ref<const std::string&>()) : "failed");
    }
    if (name == "pictures") {
      QIV_TRY(bool same, answer(terminal));
      if (auto sent = conn.writer.write_all(same ? "{\"same\":true}\n" : "{\"same\":false}\n");
          !sent)
        return failed(std::move(sent).error());
    }
  }
}

}  // namespace qiv_p2p
