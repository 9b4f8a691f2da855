/*
 * Answers the commands that list, show, start and add to talks. Lookups and page reads go through
 * the node's `blocking`, and results leave as events through the session. A talk is shown page by
 * page, each stored line turned into JSON by `line_view`, while starting a talk and saying
 * something are passed on to `new_talk` and `say_file`.
 */
#include "serve/control/talks.h"

#include "base/json_members.h"
#include "base/white_space.h"
#include "serve/control/request.h"
#include "serve/features/talks.h"
#include "talk/stored_talk.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using qiv_p2p_talk::Line;
using qiv_p2p_talk::Talk;

using qiv_p2p_base::json_members::member;

// "Guest " and the first eight bytes of the guest's text, when they end on
// a character.
std::string guest_name(const json& body) {
  const json* from = member(body, "from");
  if (from && from->is_string()) {
    const std::string& text = from->get_ref<const std::string&>();
    // A ninth byte of the form 10xxxxxx continues a character, so cutting before it would leave
    // broken UTF-8. "abcdefgh" gives "Guest abcdefgh", but in "abcdefgé" the é fills bytes eight
    // and nine, so only "Guest " is returned.
    if (text.size() >= 8 && (text.size() == 8 || (static_cast<unsigned char>(text[8]) & 0xC0) != 0x80))
      return "Guest " + text.substr(0, 8);
  }
  return "Guest ";
}

qiv_p2p_talk::Stored find_talk(const std::string& text) { return qiv_p2p_talk::StoredTalk::find(text); }
std::vector<qiv_p2p_talk::Stored> all_talks() { return qiv_p2p_talk::StoredTalk::all(); }
support::Result<std::vector<Line>> page_of(const qiv_p2p_talk::Stored& talk, std::size_t from) {
  return talk->said(from, qiv_p2p_talk::page_bytes());
}

}  // namespace

// Picks the shown name in order: the guest's own text for a proposal, then `names`, then the name
// recorded in the start line, and last the first eight bytes of the author. `cmd` and `text` are
// present even when null, whereas `file` appears only when it is an object.
json line_view(const Line& start, const Line& line, const std::map<std::string, std::string>& names) {
  std::string from;
  if (line.kind == "propose") {
    from = guest_name(line.body);
  } else if (auto named = names.find(line.author); named != names.end()) {
    from = named->second;
  } else if (auto recorded = qiv_p2p_talk::recorded_name(start, line.author)) {
    from = *recorded;
  } else {
    from = line.author.substr(0, 8);
  }
  const json* cmd = member(line.body, "cmd");
  const json* text = member(line.body, "text");
  json view = {{"at", line.at},
               {"author", line.author},
               {"cmd", cmd ? *cmd : json(nullptr)},
               {"from", from},
               {"kind", line.kind},
               {"seq", line.seq},
               {"text", text ? *text : json(nullptr)}};
  if (const json* file = member(line.body, "file"); file && file->is_object()) view["file"] = *file;
  return view;
}

// Splits at commas, trims each piece and drops empty ones, so "ann, ,bob," gives "ann" and "bob",
// and empty text gives an empty list. Duplicates are kept.
std::vector<std::string> with_list(std::string_view with) {
  std::vector<std::string> out;
  while (true) {
    auto comma = with.find(',');
    auto piece = qiv_p2p_base::trim_white_space(with.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    with.remove_prefix(comma + 1);
  }
  return out;
}

Task<support::Status> talk_command(Session& session, const json& request) {
  auto talk = co_await session.node().blocking(find_talk, request::text(request, "talk"));
  if (!talk) co_return support::fail("no such talk");
  // Fetched once, so that all pages of one answer use the same names.
  const auto names = known_names();
  std::size_t from = 0;
  for (;;) {
    QIV_CO_TRY(auto page, co_await session.node().blocking(page_of, talk, from));
    json lines = json::array();
    for (const Line& line : page) lines.push_back(line_view(talk->start_line(), line, names));
    // With five lines and pages of three, the first event is "lines" with `from` 0, and the second
    // is "done" with `from` 3, since 3 + 2 reaches the count. A talk that fits one page gets a
    // single "done" without `from`.
    const bool last = from + page.size() >= talk->said_count();
    json event = {{"ev", last ? "done" : "lines"}, {"lines", std::move(lines)}, {"name", talk->name()},
                  {"talk", talk->id()}};
    if (from > 0 || !last) event["from"] = from;
    QIV_CO_TRY_VOID(co_await session.say(event));
    // An empty page would leave `from` unchanged and the loop would ask for the same page forever,
    // so it ends the answer too.
    if (last || page.empty()) co_return support::Status();
    from += page.size();
  }
}

Task<support::Status> talks_command(Session& session, const json&) {
  json talks = json::array();
  const auto all = co_await session.node().blocking(all_talks);
  for (const auto& talk : all) {
    talks.push_back({{"lines", talk->said_count()},
                     {"members", talk->members()},
                     {"name", talk->name()},
                     {"talk", talk->id()}});
  }
  const json done = {{"ev", "done"}, {"talks", std::move(talks)}};
  co_return co_await session.say(done);
}

Task<support::Status> talk_new_command(Session& session, const json& request) {
  // Without a name the talk is called "talk"; without `with` the list is empty.
  QIV_CO_TRY(json done, co_await new_talk(session.node_ptr(), request::text(request, "name", "talk"),
                                          with_list(request::text(request, "with"))));
  co_return co_await session.say(done);
}

Task<support::Status> say_command(Session& session, const json& request) {
  std::optional<json> file;
  // A `file` that is not an object is dropped and the rest of the request still goes ahead.
  if (const json* given = member(request, "file"); given && given->is_object()) file = *given;
  // `id` stays optional, so `say_file` can tell a missing one from an empty one.
  auto said = co_await say_file(session.node_ptr(), request::text(request, "talk"), request::text(request, "text"),
                                request::optional_text(request, "id"), std::move(file));
  if (!said) co_return std::unexpected(std::move(said.error()));
  co_return co_await session.say(*said);
}

}  // namespace qiv_p2p::serve
