/*
 * Takes one request on a page's socket from its head to its reply. http() reads the head, checks
 * the host, the origin and the page key, and then picks a route by method and path. Routes write
 * their own replies; an error status they return instead ends the request without one. Slow file
 * and talk work runs on the page workers, and its result comes back through a receiver the route
 * awaits. What a page does to a talk goes to the node's talker together with a one-shot sender for
 * the answer.
 */
#include "host/page_http.h"

#include <fmt/format.h>

#include "base/devices.h"
#include "base/records_io.h"
#include "base/stamp.h"
#include "host/page_key.h"
#include "host/page_work.h"
#include "host/talk_views.h"
#include "host/web_files.h"
#include "support/async/oneshot.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/log.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace qiv_p2p::host {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Head = qiv_p2p_base::http::Head;

constexpr unsigned kOk = 200;
constexpr unsigned kBad = 400;
constexpr unsigned kNotFound = 404;
constexpr unsigned kFailed = 500;
constexpr unsigned kUnavailable = 503;
constexpr std::size_t kInlinePiece = 4096;
// Printed as {}, the reply when there is nothing to tell but success. A default-made json would
// print as null.
const json kEmpty = json::object();
constexpr std::size_t kBodyPiece = 16384;

Task<support::Status> nothing_here(tcp::socket& socket) {
  co_return co_await reply(socket, kNotFound, "text/plain", "nothing here");
}

bool host_passes(const Head& head) {
  for (const auto& line : head.lines) {
    std::string lower = support::ascii_lower(line);
    if (lower.starts_with("host: 127.0.0.1:") || lower.starts_with("host: localhost:")) return true;
  }
  return false;
}

bool origin_passes(const Head& head) {
  auto origin = head.field("origin");
  auto host = head.field("host");
  if (!origin || !host) return true;
  return *origin == "http://" + *host;
}

// An inline JSON body: too big or not JSON ends the request unanswered.
Task<support::Result<json>> json_body(tcp::socket& socket, const Head& head, std::uint64_t limit) {
  QIV_CO_TRY(auto body, co_await read_body(socket, head, limit, kInlinePiece));
  // With `false` the parser doesn't throw on bad text but returns a discarded value, which is
  // tested next.
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) co_return support::fail("the body isn't JSON");
  co_return parsed;
}

// A page file, read on a worker with a bound: a folder the system guards
// may hold the read until someone allows it.
Task<support::Status> page_file(tcp::socket& socket, const std::filesystem::path& path) {
  // The path is copied into the job because a stuck read can go on after the timeout below has
  // ended this coroutine.
  auto told = on_page_workers<support::Result<std::string>>([path]() -> support::Result<std::string> {
    auto bytes = qiv_p2p_base::records::read_whole(path);
    if (!bytes) return std::unexpected(qiv_p2p_base::records::read_error(bytes.error()));
    return std::move(*bytes);
  });
  auto read = co_await support::async::timeout(std::chrono::seconds(5), told.recv());
  if (!read && read.error().code() == support::CommonError::TimedOut) {
    support::log::print_err("{} host page: reading {} took over 5 s (macOS asking to allow a protected folder?)\n",
               qiv_p2p_base::stamp::stamp(), path.string());
    co_return co_await reply(socket, kUnavailable, "text/plain",
                             "this computer didn't let qiv-p2p read the page's file");
  }
  // The outer result fails when the worker gave no answer, the inner one when the file couldn't be
  // read. The page gets the same 404 for both.
  if (!read || !*read) co_return co_await nothing_here(socket);
  co_return co_await reply(socket, kOk, kind_of(path), std::move(**read));
}

Task<support::Status> talks_route(Hall& hall, tcp::socket& socket) {
  // The talk files are opened on the page workers: a talk's first open
  // reads its file through.
  auto told = on_page_workers<json>([own = hall.own_key_text, name = hall.device_name] {
    json talks = json::array();
    // Read once before the loop, so the summaries are all measured against the same marks.
    const auto marks = qiv_p2p_talk::Talk::read_marks();
    for (const auto& talk : qiv_p2p_talk::StoredTalk::all()) talks.push_back(talk_summary(*talk, marks, own, name));
    return talks;
  });
  auto talks = co_await told.recv();
  if (!talks) co_return support::fail("the page workers stopped");
  json out{{"me", hall.device_name}, {"talks", std::move(*talks)}};
  co_return co_await reply_json(socket, kOk, out);
}

// "/api/talk/ID" and "/api/talk/ID?from=N": a page of the talk's said
// lines from the Nth (0 when not given); "next" is where the next page
// starts, null after the last.
Task<support::Status> talk_route(Hall& hall, tcp::socket& socket, std::string_view target) {
  const auto mark = target.find('?');
  // Without a '?' the mark is npos and substr takes the whole target as the id.
  const std::string id(target.substr(0, mark));
  std::size_t from = 0;
  if (mark != std::string_view::npos) {
    const std::string given = query_value(target.substr(mark + 1), "from");
    if (!given.empty()) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(given.c_str(), &end, 10);
      // strtoull stops at the first character that isn't a digit, so "12x" leaves `end` on the x.
      // It would accept "-1" and wrap it to a huge number, hence the check of the first character.
      if (*end != '\0' || given[0] == '-') co_return co_await reply(socket, kBad, "text/plain", "not a line number");
      from = static_cast<std::size_t>(value);
    }
  }
  auto told = on_page_workers<std::optional<json>>(
      [id, from, own = hall.own_key_text, name = hall.device_name]() -> std::optional<json> {
        auto talk = qiv_p2p_talk::StoredTalk::find(id);
        if (!talk) return std::nullopt;
        auto page = talk->said(from, qiv_p2p_talk::page_bytes());
        // A page that can't be read ends in the same 404 as an unknown talk.
        if (!page) return std::nullopt;
        json lines = json::array();
        for (const auto& line : *page) lines.push_back(line_entry(talk->start_line(), line, own, name));
        // With from = 40 and 25 lines read, next is 65. If the talk has 100 lines the page is told
        // 65; if it has just 65 it gets null and stops.
        const std::size_t next = from + page->size();
        return json{{"count", talk->said_count()},
                    {"from", from},
                    {"lines", std::move(lines)},
                    {"name", talk->name()},
                    {"next", next < talk->said_count() ? json(next) : json(nullptr)},
                    {"talk", talk->id()}};
      });
  auto out = co_await told.recv();
  if (!out) co_return support::fail("the page workers stopped");
  if (!*out) co_return co_await reply(socket, kNotFound, "text/plain", "no such talk");
  co_return co_await reply_json(socket, kOk, **out);
}

Task<support::Status> devices_route(Hall& hall, tcp::socket& socket) {
  json devices = json::array();
  // Built field by field, so a field added to the stored record doesn't reach pages until it is
  // named here.
  for (const auto& d : qiv_p2p_base::store::devices())
    devices.push_back(json{{"id", d.id}, {"kind", d.kind}, {"name", d.name}});
  json out{{"devices", std::move(devices)}, {"me", hall.device_name}};
  co_return co_await reply_json(socket, kOk, out);
}

Task<support::Status> read_route(Hall& hall, tcp::socket& socket, std::string_view id) {
  // The marks file is flushed on the page workers.
  auto told = on_page_workers<std::optional<support::Result<std::size_t>>>(
      [id = std::string(id), own = hall.own_key_text]() -> std::optional<support::Result<std::size_t>> {
        auto talk = qiv_p2p_talk::StoredTalk::find(id);
        if (!talk) return std::nullopt;
        // Counted before the talk is marked, since the mark changes the count.
        const std::size_t unread = talk->unread(own, qiv_p2p_talk::Talk::read_marks());
        auto marked = talk->mark_read();
        if (!marked) return std::unexpected(std::move(marked.error()));
        return unread;
      });
  auto marked = co_await told.recv();
  if (!marked) co_return support::fail("the page workers stopped");
  // Three layers to unwrap: no value from the worker, no talk under this id, and a mark that
  // couldn't be saved, which the next line passes on as an error.
  if (!*marked) co_return co_await reply(socket, kNotFound, "text/plain", "no such talk");
  QIV_CO_TRY(std::size_t unread, std::move(**marked));
  // Only a talk that had unread lines is announced. Marking it again changes nothing, so a page
  // that marks on each change can't keep waking itself and the others.
  if (unread > 0)
    if (auto changes = hall.node_changes()) changes->send(std::monostate());
  co_return co_await reply_json(socket, kOk, kEmpty);
}

Task<support::Status> state_route(Hall& hall, tcp::socket& socket) {
  // Checked first so that a node that isn't running (503) can be told from one that gave no answer
  // (500).
  if (!hall.talker()) co_return co_await reply(socket, kUnavailable, "text/plain", "not running");
  json request{{"op", "state"}};
  auto answer = co_await hall.talk(std::move(request));
  if (!answer) co_return co_await reply(socket, kFailed, "text/plain", "no answer");
  co_return co_await reply_json(socket, kOk, *answer);
}

// "/api/say", "/api/vcall", "/api/talk-new": the page's body with its "op".
Task<support::Status> talk_action_route(Hall& hall, tcp::socket& socket, const Head& head, std::string_view op) {
  QIV_CO_TRY(auto body, co_await json_body(socket, head, 65536));
  // A body of null counts as an empty object; an array, string or number is refused below, because
  // setting "op" on it would throw.
  if (body.is_null()) body = json::object();
  if (!body.is_object()) co_return co_await reply_error(socket, kBad, support::Error("the body isn't an object"));
  // The route decides the op. A body with "op":"new" posted to "/api/say" is still a "say".
  body["op"] = op;
  if (!hall.talker()) co_return co_await reply(socket, kUnavailable, "text/plain", "talks aren't running");
  auto sender = hall.talker();
  // `tell` travels with the action and `told` waits here. If the talker drops its half unanswered,
  // recv() comes back without a value and the page gets a 500. A refusal by the talker is a value
  // holding an error and becomes a 400.
  auto [tell, told] = support::async::oneshot<TalkReply>();
  auto sent = co_await sender->send(TalkAction(std::move(body), std::move(tell)));
  if (!sent) co_return co_await reply(socket, kFailed, "text/plain", "no answer");
  auto answer = co_await told.recv();
  if (!answer) co_return co_await reply(socket, kFailed, "text/plain", "no answer");
  if (!*answer) co_return co_await reply_error(socket, kBad, answer->error());
  co_return co_await reply_json(socket, kOk, **answer);
}

Task<support::Status> answer_route(Hall& hall, tcp::socket& socket, const Head& head) {
  QIV_CO_TRY(auto body, co_await json_body(socket, head, 65536));
  std::optional<support::async::Sender<json>> waiting;
  // The number must be whole and not negative, as -1 would turn into a huge ask number in the
  // conversion. A body without such a number is answered like an ask that has ended.
  if (body.is_object())
    if (auto ask = body.find("ask"); ask != body.end() && ask->is_number_integer() && *ask >= 0)
      waiting = hall.waiting_ask(ask->get<std::uint64_t>());
  if (!waiting) {
    json ended{{"error", "that invite or join has ended"}};
    co_return co_await reply_json(socket, kNotFound, ended);
  }
  // Only a JSON true counts as yes; a missing member, 1 or "true" means no. Indexing is fine here,
  // because `waiting` is only set when the body is an object.
  bool same = body.contains("same") && body["same"] == true;
  // The ask may have stopped listening; the page is told it was passed on.
  (void)waiting->try_send(json{{"same", same}});
  co_return co_await reply_json(socket, kOk, kEmpty);
}

Task<support::Status> do_route(Hall& hall, tcp::socket& socket, const Head& head) {
  QIV_CO_TRY(auto body, co_await json_body(socket, head, 262144));
  // The hook may be unset. The body has been read by now, so even this 503 comes after the whole
  // body was taken in.
  if (!hall.guests.act) co_return co_await reply(socket, kUnavailable, "text/plain", "the guest hall isn't running");
  auto done = co_await hall.guests.act(body);
  if (!done) co_return co_await reply_error(socket, kBad, done.error());
  co_return co_await reply_json(socket, kOk, kEmpty);
}

Task<support::Status> ice_route(Hall& hall, tcp::socket& socket) {
  if (!hall.guests.ice_for) co_return co_await reply(socket, kUnavailable, "text/plain", "ICE servers aren't running");
  // The name is fixed here, so a page can't choose the one its servers are asked for under.
  auto ice = co_await hall.guests.ice_for("device");
  co_return co_await reply_json(socket, kOk, ice);
}

// `path` still carries its query. The whole-path comparisons therefore miss "/api/talks?x=1",
// which falls through to the page files. The slash that ends "/api/talk/" and "/api/file/" keeps
// those prefixes from catching "/api/talks", "/api/talk-events" and "/api/files", so the order of
// these lines doesn't decide between them.
Task<support::Status> get_route(Hall& hall, tcp::socket& socket, std::string_view path) {
  if (path == "/events") co_return co_await page_events_stream(hall, socket);
  if (path == "/api/talks") co_return co_await talks_route(hall, socket);
  // 10 is the length of "/api/talk/"; the query stays on for the route to read "from". The file,
  // note and version routes get the full path and cut it themselves, so a changed prefix must be
  // changed there too.
  if (path.starts_with("/api/talk/")) co_return co_await talk_route(hall, socket, path.substr(10));
  if (path == "/api/talk-events") co_return co_await talk_events_stream(hall, socket);
  if (path == "/api/devices") co_return co_await devices_route(hall, socket);
  if (path == "/api/notes") co_return co_await notes_list_route(socket);
  if (path.starts_with("/api/note/")) co_return co_await note_read_route(socket, path);
  if (path.starts_with("/api/note-events?note=")) co_return co_await note_events_stream(socket, path);
  if (path == "/api/ice") co_return co_await ice_route(hall, socket);
  if (path == "/api/state") co_return co_await state_route(hall, socket);
  if (path.starts_with("/api/file/")) co_return co_await file_download_route(hall, socket, path);
  if (path.starts_with("/api/versions/file?")) co_return co_await version_file_route(socket, path);
  if (path == "/api/files") co_return co_await files_list_route(socket);
  auto file = web_file(path);
  if (!file) co_return co_await nothing_here(socket);
  co_return co_await page_file(socket, *file);
}

// Holds the Hall by shared_ptr in its own frame, so the references given to the routes stay valid
// while they wait.
Task<support::Status> post_route(std::shared_ptr<Hall> hall, tcp::socket& socket, const Head& head,
                                 std::string_view path) {
  if (path == "/do") co_return co_await do_route(*hall, socket, head);
  if (path.starts_with("/api/read/")) co_return co_await read_route(*hall, socket, path.substr(10));
  if (path == "/api/ask") {
    QIV_CO_TRY(auto body, co_await json_body(socket, head, 65536));
    co_return co_await ask_for_page(*hall, body, socket);
  }
  if (path == "/api/answer") co_return co_await answer_route(*hall, socket, head);
  if (path == "/api/say") co_return co_await talk_action_route(*hall, socket, head, "say");
  if (path == "/api/vcall") co_return co_await talk_action_route(*hall, socket, head, "vcall");
  if (path == "/api/talk-new") co_return co_await talk_action_route(*hall, socket, head, "new");
  if (path == "/api/note-new") co_return co_await note_new_route(socket, head);
  if (path.starts_with("/api/note/")) co_return co_await note_edit_route(socket, head, path);
  // Matches the bare path or one with a query. A POST to "/api/file/x" is no upload and gets the
  // 404 below.
  if (path == "/api/file" || path.starts_with("/api/file?")) co_return co_await file_upload_route(socket, head, path);
  if (path == "/api/versions") co_return co_await versions_route(socket, head);
  co_return co_await nothing_here(socket);
}

}  // namespace

qiv_p2p_base::http::HeadLimits page_head_limits() {
  return {.bytes = 16385, .read = 4096, .fixed_room = false, .time = std::chrono::seconds(30)};
}

Task<support::Status> http(std::shared_ptr<Hall> hall, tcp::socket& socket) {
  QIV_CO_TRY(auto head, co_await qiv_p2p_base::http::read_head(socket, page_head_limits()));
  // The read succeeded but there was no head, so there is nothing to answer.
  if (!head) co_return support::Status();
  // Comes before the origin check, which lets a request without a Host through and relies on this
  // one to have refused it.
  if (!host_passes(*head)) co_return co_await reply(socket, 403, "text/plain", "no");
  if (!origin_passes(*head)) co_return co_await reply(socket, 403, "text/plain", "not from this page");
  // The key is checked once here, ahead of all routing; the routes in this file don't check it
  // again. A new path that needs the key must be one that needs_page_key() knows.
  if (needs_page_key(head->target) && !has_page_key(head->text, head->target))
    co_return co_await reply(socket, 401, "text/plain", "no page key");
  // The key has to be cut off before routing, or a path carrying it would miss the exact
  // comparisons. The string lives in this frame, and the routes' views into it hold because they
  // are awaited here.
  std::string path = without_page_key(head->target);
  if (head->method == "GET") co_return co_await get_route(*hall, socket, path);
  if (head->method == "POST") co_return co_await post_route(hall, socket, *head, path);
  // Methods other than GET and POST, HEAD and OPTIONS among them, are answered with a 404.
  co_return co_await nothing_here(socket);
}

}  // namespace qiv_p2p::host
