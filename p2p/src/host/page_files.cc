// The shared-file and folder-version routes of the page host: a shared
// file's download (fetched first when it is not whole here), the list of
// shared files, a page's upload shared as a file, one file of a saved
// version, and the versions command for pages.
//
// Nothing from a request names a place on disk by itself: a download is
// looked up by name inside its collection, an upload keeps only the last
// part of a clean name, a version's file is looked up inside that
// version, and its folder must be one the versions command keeps.
#include <exception>
#include <string>

#include "files/global.h"
#include "host/page_http.h"
#include "host/page_key.h"
#include "host/page_work.h"
#include "host/web_files.h"
#include "p2p-versions/act.h"
#include "support/encoding.h"
#include "versions/versions.h"

namespace qiv_p2p::host {

namespace {

using nlohmann::json;

constexpr std::string_view kNoStore = "no file store";
constexpr std::uint64_t kUploadLimit = 268435456;
constexpr std::size_t kBodyPiece = 16384;

Task<support::Status> no_store(tcp::socket& socket) {
  co_return co_await reply(socket, 503, "text/plain", std::string(kNoStore));
}

// Asks the node to bring a collection that is not whole here. An error of
// the fetch is the answer; a talker that is gone or drops the ask lets the
// read below say what is missing.
Task<std::optional<support::Error>> fetch_first(Hall& hall, std::string_view hash_text) {
  auto sender = hall.talker();
  if (!sender) co_return std::nullopt;
  auto [tell, told] = support::async::oneshot<TalkReply>();
  json request{{"op", "fetch"}, {"hash", std::string(hash_text)}};
  auto sent = co_await sender->send(TalkAction(std::move(request), std::move(tell)));
  if (!sent) co_return std::nullopt;
  auto answer = co_await told.recv();
  if (answer && !*answer) co_return std::move(answer->error());
  co_return std::nullopt;
}

}  // namespace

Task<support::Status> file_download_route(Hall& hall, tcp::socket& socket, std::string_view path) {
  auto rest = path.substr(10);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  const std::string hash_text(rest.substr(0, slash));
  const std::string name = slash == std::string_view::npos ? std::string() : percent_decode(rest.substr(slash + 1));
  auto hash = varrow_blobs::Hash::from_str(hash_text);
  if (!hash) co_return co_await reply(socket, 400, "text/plain", "not a hash");
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return co_await no_store(socket);
  bool whole = co_await files->has(*hash);
  if (!whole) {
    auto failed = co_await fetch_first(hall, hash_text);
    if (failed) co_return co_await reply_error(socket, 404, *failed);
  }
  auto read = co_await files->bytes(*hash, name);
  if (!read) co_return co_await reply_error(socket, 404, read.error());
  const auto& [found, bytes] = *read;
  std::string_view shown = found;
  if (auto last = shown.rfind('/'); last != std::string_view::npos) shown.remove_prefix(last + 1);
  co_return co_await reply_download(socket, kind_of(std::filesystem::path(found)), shown, bytes);
}

Task<support::Status> files_list_route(tcp::socket& socket) {
  json list = json::array();
  if (auto files = qiv_p2p_files::FILES.get()) {
    auto all = co_await files->all();
    if (all) list = std::move(*all);
  }
  json out{{"files", std::move(list)}};
  co_return co_await reply_json(socket, 200, out);
}

Task<support::Status> file_upload_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head,
                                        std::string_view path) {
  if (declared_length(head) > kUploadLimit) {
    json refused{{"error", "files up to 256 MB from a page for now (qiv-p2p share for bigger)"}};
    co_return co_await reply_json(socket, 413, refused);
  }
  std::string name = "file";
  if (auto at = path.find("name="); at != std::string_view::npos) {
    auto value = path.substr(at + 5);
    name = percent_decode(value.substr(0, value.find('&')));
  }
  QIV_CO_TRY(auto body, co_await read_body(socket, head, kUploadLimit, kBodyPiece));
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return co_await no_store(socket);
  auto bytes = support::as_bytes(body);
  std::vector<std::uint8_t> content(bytes.begin(), bytes.end());
  body = std::string();
  auto stored = co_await files->add_bytes(std::move(content), name);
  if (!stored) co_return co_await reply_error(socket, 500, stored.error());
  co_return co_await reply_json(socket, 200, *stored);
}

Task<support::Status> version_file_route(tcp::socket& socket, std::string_view path) {
  auto query = path.substr(19);
  std::string folder = query_value(query, "folder");
  std::string at = query_value(query, "at");
  std::string file = query_value(query, "path");
  // The system would cut a name at a NUL and so reach another folder than
  // the one named; a version holds clean names only. Both are refused
  // before the store is touched.
  for (const auto* given : {&folder, &at, &file})
    if (given->find('\0') != std::string::npos)
      co_return co_await reply_error(socket, 404, support::Error("a name holding a NUL byte"));
  if (auto clean = qiv_versions::safe(file); !clean || *clean != file) {
    support::Error refused = clean ? support::Error("not a name inside the folder: " + qiv_versions::quoted(file))
                                   : clean.error();
    co_return co_await reply_error(socket, 404, refused);
  }
  auto told = on_page_workers<support::Result<std::string>>([folder, at, file]() -> support::Result<std::string> {
    try {
      return qiv_p2p_versions::file(folder, at, file);
    } catch (const std::exception& e) {
      return support::fail(e.what());
    }
  });
  auto read = co_await told.recv();
  if (!read) co_return support::fail("the versions worker stopped");
  if (!*read) co_return co_await reply_error(socket, 404, read->error());
  co_return co_await reply_file(socket, kind_of(std::filesystem::path(file)), std::move(**read));
}

Task<support::Status> versions_route(tcp::socket& socket, const qiv_p2p_base::http::Head& head) {
  QIV_CO_TRY(auto body, co_await read_body(socket, head, 65536, kBodyPiece));
  auto request = json::parse(body, nullptr, false);
  if (request.is_discarded()) request = json::object();
  auto told = on_page_workers<support::Result<json>>([request]() -> support::Result<json> {
    try {
      return qiv_p2p_versions::act(request);
    } catch (const std::exception& e) {
      return support::fail(e.what());
    }
  });
  auto answer = co_await told.recv();
  if (!answer) co_return co_await reply_error(socket, 400, support::Error("the versions worker stopped"));
  if (!*answer) co_return co_await reply_error(socket, 400, answer->error());
  co_return co_await reply_json(socket, 200, **answer);
}

}  // namespace qiv_p2p::host
