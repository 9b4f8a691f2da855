// The note routes of the page host: the list, a note's bytes (whole or
// since a version), its change stream, a new note, and a page's edit
// imported as a change of this device.
#include <boost/asio/this_coro.hpp>

#include "host/page_http.h"
#include "host/page_work.h"
#include "notes/notes.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::host {

namespace {

using nlohmann::json;
constexpr std::string_view kNotOpen = "notes aren't open";
constexpr std::string_view kWorkersStopped = "the page workers stopped";

// The id after "/api/note/", up to its query.
std::string note_id(std::string_view path) {
  // Ten characters are "/api/note/", so "/api/note/ab?since=01" gives "ab". The path must begin
  // with that prefix, as substr throws on a shorter one.
  auto rest = path.substr(10);
  return std::string(rest.substr(0, rest.find('?')));
}

Task<support::Status> not_open(tcp::socket& socket) {
  co_return co_await reply(socket, 503, "text/plain", std::string(kNotOpen));
}

}  // namespace

Task<support::Status> notes_list_route(tcp::socket& socket) {
  auto notes = qiv_p2p_notes::notes();
  // With notes closed the answer is still 200 with an empty list, where the other routes here
  // answer 503.
  json list = notes ? notes->list() : json::array();
  json out{{"notes", std::move(list)}};
  co_return co_await reply_json(socket, 200, out);
}

Task<support::Status> note_read_route(tcp::socket& socket, std::string_view path) {
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return co_await not_open(socket);
  const std::string id = note_id(path);
  auto query_at = path.find('?');
  std::string_view query = query_at == std::string_view::npos ? std::string_view() : path.substr(query_at + 1);
  support::Result<qiv_p2p_notes::Bytes> bytes = support::fail("no such note");
  // Looked for only at the very start of the query; with anything else there the whole note is
  // sent. All that follows counts as the version, so "since=ab&x=1" fails as hex.
  if (query.starts_with("since=")) {
    auto version = support::hex_decode(query.substr(6), true);
    if (!version) {
      auto bad = support::Error("the version isn't lower-case hex").caused_by(support::Error(version.error().to_string()));
      co_return co_await reply_error(socket, 404, bad);
    }
    bytes = notes->since(id, *version);
  } else {
    bytes = notes->snapshot(id);
  }
  if (!bytes) co_return co_await reply_error(socket, 404, bytes.error());
  co_return co_await reply(socket, 200, "application/octet-stream", std::string(support::as_text(*bytes)));
}

Task<support::Status> note_events_stream(tcp::socket& socket, std::string_view path) {
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return co_await not_open(socket);
  // The path must have at least 22 characters, or substr throws. The id runs to the next "&" and
  // is taken as it stands, without percent decoding.
  auto rest = path.substr(22);
  const std::string id(rest.substr(0, rest.find('&')));
  // Subscribed before the head goes out, so a change made while the head is being written still
  // reaches this stream.
  auto changes = notes->changes().subscribe();
  Response head = stream_head("text/event-stream");
  head.whole = "data: hello\n\n";
  QIV_CO_TRY_VOID(co_await start_stream(socket, std::move(head)));
  for (;;) {
    // The time-out is no failure but a heartbeat: a line starting with ":" is a comment that
    // event-stream readers skip, and writing it lets a vanished page show up as a write error,
    // which ends the task.
    auto got = co_await support::async::timeout(std::chrono::seconds(25), changes.recv());
    if (!got && got.error().code() == support::CommonError::TimedOut) {
      QIV_CO_TRY_VOID(co_await write_all(socket, ": still here\n\n"));
      continue;
    }
    // Any other receive error means no more changes will come, and the stream ends as a success.
    if (!got) co_return support::Status();
    auto* changed = std::get_if<std::string>(&*got);
    // A receiver that fell behind may have missed this note's change.
    if (!changed || *changed == id) {
      QIV_CO_TRY_VOID(co_await write_all(socket, "data: changed\n\n"));
    }
  }
}

Task<support::Status> note_new_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head) {
  QIV_CO_TRY(auto body, co_await read_body(socket, head, 4096, 16384));
  // With exceptions off, broken JSON gives a discarded value that is no object. The name then
  // stays empty, as it does when "name" is missing or not a string, and create() gets the empty
  // name.
  auto parsed = json::parse(body, nullptr, false);
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return co_await not_open(socket);
  std::string name;
  if (parsed.is_object())
    if (auto it = parsed.find("name"); it != parsed.end() && it->is_string()) name = it->get<std::string>();
  // The note is written, with its flush, on the page workers.
  auto told = on_page_workers<support::Result<std::string>>([notes, name] { return notes->create(name); });
  auto made = co_await told.recv();
  // Two layers of result: the outer one fails when the workers gave no answer, the inner one
  // carries create()'s own error.
  if (!made) co_return co_await reply_error(socket, 500, support::Error(std::string(kWorkersStopped)));
  if (!*made) co_return co_await reply_error(socket, 500, made->error());
  json out{{"note", **made}};
  co_return co_await reply_json(socket, 200, out);
}

Task<support::Status> note_edit_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head,
                                      std::string_view path) {
  // Asked before the body is read, so a page doesn't send up to 16 MiB only to hear that notes
  // aren't open.
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return co_await not_open(socket);
  const std::string id = note_id(path);
  QIV_CO_TRY(auto body, co_await read_body(socket, head, 16 * 1024 * 1024, 16384));
  // Saved, with its flush, on the page workers before the page hears of it.
  auto told = on_page_workers<support::Result<bool>>(
      [notes, id, body = std::move(body)] { return notes->import(id, support::as_bytes(body), true, false); });
  // The job holds its own id and body, and the bytes given to import() are a view into that body,
  // so nothing in it points into this coroutine.
  auto news = co_await told.recv();
  if (!news) co_return co_await reply_error(socket, 500, support::Error(std::string(kWorkersStopped)));
  // Every import error is answered with 404, whatever its cause; 500 is kept for stopped workers.
  if (!*news) co_return co_await reply_error(socket, 404, news->error());
  json out{{"news", **news}};
  co_return co_await reply_json(socket, 200, out);
}

}  // namespace qiv_p2p::host
