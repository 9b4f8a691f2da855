/*
 * Answers the shared-files commands of a control session. files_cmd picks the handler by the
 * command word; the handler does its work on the file store and says one "done" event, or returns
 * the error to its caller. A get goes through fetch_file first, so the collection is in the store
 * before it is exported.
 */
#include "serve/features/files_cmd.h"

#include "base/store.h"
#include "files/global.h"
#include "serve/control/request.h"
#include "serve/features/fetch.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using varrow_blobs::Hash;

Task<support::Status> share(Session& session, const json& request) {
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return support::fail("the file store isn't open (see the log)");
  const std::string path = request::text(request, "path");
  auto added = co_await files->add(path);
  if (!added) co_return std::unexpected(std::move(added).error());
  // After add the collection is in the store but not yet listed; finish takes it over and returns
  // the record that becomes the answer.
  auto record = co_await files->finish(std::move(*added));
  if (!record) co_return std::unexpected(std::move(record).error());
  (*record)["ev"] = "done";
  co_return co_await session.say(*record);
}

Task<support::Status> list(Session& session) {
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return support::fail("no file store");
  auto all = co_await files->all();
  if (!all) co_return std::unexpected(std::move(all).error());
  json answer = json::object();
  answer["ev"] = "done";
  answer["files"] = std::move(*all);
  co_return co_await session.say(answer);
}

Task<support::Status> get(Session& session, const json& request) {
  const std::string text = request::text(request, "hash");
  auto hash = Hash::from_str(text);
  // Parsed first, so a bad hash fails before any device is dialled.
  if (!hash) co_return std::unexpected(hash.error().to_error().context("not a hash"));
  const std::string from_filter = request::text(request, "from");
  auto from = co_await fetch_file(session.node(), *hash, from_filter);
  if (!from) co_return std::unexpected(std::move(from).error());
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return support::fail("no file store");
  const auto downloads = qiv_p2p_base::store::downloads();
  // Runs even when the collection was here already, so a second get saves another copy:
  // "notes.txt", then "notes (1).txt".
  auto saved = co_await files->export_(*hash, downloads);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  json answer = json::object();
  answer["ev"] = "done";
  answer["hash"] = hash->to_hex();
  answer["from"] = std::move(*from);
  // JSON text has to be UTF-8 and a path may hold other bytes, so the text told can differ from
  // the real path.
  answer["saved"] = support::utf8_lossy(saved->string());
  co_return co_await session.say(answer);
}

}  // namespace

Task<support::Status> files_cmd(Session& session, const json& request) {
  const std::string cmd = request::text(request, "cmd");
  if (cmd == "share") co_return co_await share(session, request);
  if (cmd == "files") co_return co_await list(session);
  // Any word other than "share" and "files" ends up here, so the caller must route only the three
  // words to this handler.
  co_return co_await get(session, request);
}

}  // namespace qiv_p2p::serve
