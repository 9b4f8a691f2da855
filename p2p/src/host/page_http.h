// One request of a local page: `http` reads the head, checks that it comes
// from a page of this computer (Host, then Origin, then the page key where
// the target needs it) and answers it through the route table, on one
// connection that is closed afterwards (no keep-alive). Event streams hold
// their connection until the page goes or their source closes.
//
// The streams and the page asks live beside this file; they are called
// only from the route table.
//
// Thread-safety: one coroutine per connection; the Hall is shared.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http_head.h"
#include "host/hall.h"
#include "host/page_reply.h"

namespace qiv_p2p::host {

// Serves one request. Success after a whole reply, a stream whose source
// closed, or a peer gone before its head ended; otherwise the error, for
// the listener to log.
Task<support::Status> http(std::shared_ptr<Hall> hall, tcp::socket& socket);

// The limits of a page request's head: 16384 bytes without its end, in
// reads of 4096 (so a head may reach 20480 bytes), within 30 s.
qiv_p2p_base::http::HeadLimits page_head_limits();

// GET "/events": the "now" event, then every page event.
Task<support::Status> page_events_stream(Hall& hall, tcp::socket& socket);
// GET "/api/talk-events": "data: changed" after each burst of changes.
Task<support::Status> talk_events_stream(Hall& hall, tcp::socket& socket);
// The note routes: GET "/api/notes", "/api/note/ID[?since=HEX]",
// "/api/note-events?note=ID"; POST "/api/note-new", "/api/note/ID".
Task<support::Status> notes_list_route(tcp::socket& socket);
Task<support::Status> note_read_route(tcp::socket& socket, std::string_view path);
Task<support::Status> note_events_stream(tcp::socket& socket, std::string_view path);
Task<support::Status> note_new_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head);
Task<support::Status> note_edit_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head,
                                      std::string_view path);
// The shared files and folder versions: GET "/api/file/HASH[/NAME]",
// "/api/files", "/api/versions/file?folder=&at=&path="; POST
// "/api/file[?name=NAME]", "/api/versions".
Task<support::Status> file_download_route(Hall& hall, tcp::socket& socket, std::string_view path);
Task<support::Status> files_list_route(tcp::socket& socket);
Task<support::Status> file_upload_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head,
                                        std::string_view path);
Task<support::Status> version_file_route(tcp::socket& socket, std::string_view path);
Task<support::Status> versions_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head);
// POST "/api/ask": one control session, its events as JSON lines.
Task<support::Status> ask_for_page(Hall& hall, const nlohmann::json& body, tcp::socket& socket);

}  // namespace qiv_p2p::host
