/*
 * Carries one kept folder from a giver to a taker, in steps that must run in order. The giver's
 * offer names the folder by its root; the taker's prepare finds or makes that folder and answers
 * with the versions it holds. From that list the giver's thread reads the missing objects into one
 * queue, while the taker's thread writes objects from another into its store. Once they are
 * written, the arrival step merges the offered head and may tell the node, which offers the folder
 * onward.
 */
#include "p2p-versions/exchange.h"

#include <mutex>

#include "base/store.h"
#include "p2p-versions/act.h"
#include "p2p-versions/signals.h"
#include "support/utf8.h"

namespace qiv_p2p_versions {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_versions::Folder;
using qiv_versions::Object;
using support::Error;
using support::Result;

namespace {

// Counts the object's bytes alone; `hold` weighs nothing here.
std::size_t object_size(const Arriving& o) {
  return o.object.bytes.size();
}
// An error has no bytes, so it adds nothing towards kQueueBytes.
std::size_t given_size(const Result<Object>& o) {
  return o ? o->bytes.size() : 0;
}

// A place the giver names below the home folder: plain names only, so no
// hidden folder, no way up and nothing another system reads as a drive.
bool plain_place(std::string_view text) {
  // Goes part by part between slashes. "a//b" fails on its empty middle part, "docs/" on the empty
  // part after the slash, and "a/../b" on the leading dot of "..".
  std::size_t at = 0;
  for (;;) {
    auto slash = text.find('/', at);
    std::string_view part = text.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part.starts_with('.')) return false;
    if (part.find_first_of(":\\") != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// A missing member and one that isn't text both give "", which plain_place refuses, so the caller
// needs no check of its own.
std::string text_of(const json& offer, const char* key) {
  auto it = offer.find(key);
  return it != offer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<ObjectQueue> object_queue() {
  return ObjectQueue::make(kQueueItems, kQueueBytes, object_size);
}

std::shared_ptr<GivenQueue> given_queue() {
  return GivenQueue::make(kQueueItems, kQueueBytes, given_size);
}

// A failing store and a root nobody keeps are different outcomes: the first passes on the store's
// error, the second becomes an error here.
Result<Folder> by_root(std::string_view root) {
  QIV_TRY(auto found, store().by_root(root));
  if (!found) return support::fail("no such folder here");
  return std::move(*found);
}

Result<json> offer(std::string_view root) {
  // Taken before the lookup, so that head and names belong to the same state of the folder.
  std::lock_guard guard(busy());
  QIV_TRY(auto folder, by_root(root));
  QIV_TRY(auto home_folder, home());
  // With home /h, the folder /h/work/docs gives work/docs and passes. /srv/x gives ../srv/x, and
  // home itself gives ".", so both are refused.
  fs::path below = folder.path().lexically_relative(home_folder);
  bool inside = !below.empty() && *below.begin() != ".." && *below.begin() != ".";
  if (!inside) {
    return support::fail(
        Error("a folder outside the home folder")
            .caused_by(Error(folder.path().string() + " is not below " + home_folder.string())));
  }
  // Joined with '/' by hand, since the taker splits the place at '/' whatever separator this
  // system uses.
  std::string place;
  for (const auto& part : below) {
    if (!place.empty()) place += '/';
    place += support::utf8_lossy(part.native());
  }
  QIV_TRY(auto head, folder.head_hex());
  QIV_TRY(auto names, folder.names());
  json pairs = json::array();
  for (const auto& [id, name] : names) pairs.push_back(json::array({id, name}));
  return json{{"folder", place},
              {"head", head ? json(*head) : json(nullptr)},
              {"names", std::move(pairs)},
              {"root", std::string(root)}};
}

Result<std::vector<std::string>> prepare(const json& offered, std::string_view from) {
  std::lock_guard guard(busy());
  auto root = offered.find("root");
  if (root == offered.end() || !root->is_string()) return support::fail("no root");
  const std::string& root_text = root->get_ref<const std::string&>();
  auto versions = store();
  QIV_TRY(auto found, versions.by_root(root_text));
  // A folder known by its root is used where it is; the offered place isn't even looked at, so
  // either side may keep it elsewhere.
  if (found) return found->commits();

  std::string place_text = text_of(offered, "folder");
  auto refuse = [&] { return "not a place for a folder: " + qiv_versions::quoted(place_text); };
  if (!plain_place(place_text)) return support::fail(refuse());
  QIV_TRY(auto home_folder, home());
  fs::path place = home_folder / place_text;
  // A link on the way, or a data folder below home, must not lead the
  // arriving files anywhere a kept folder could not be.
  if (auto judged = place_allowed(place); !judged)
    return support::fail(Error(refuse()).caused_by(std::move(judged.error())));
  // The folder may land beside the place asked for when that is taken, so the place it really got
  // is judged again.
  QIV_TRY(auto folder, versions.receive(place, from));
  if (auto judged = place_allowed(folder.path()); !judged)
    return support::fail(Error(refuse()).caused_by(std::move(judged.error())));
  // Set after both judgements. A refused folder that already had its root would be found by the
  // lookup above next time and skip them.
  QIV_TRY_VOID(folder.set_root(root_text));
  return folder.commits();
}

// Runs on a thread of its own, so root and list are taken by value and the queue is shared.
void give_on(std::string root, std::vector<std::string> have, std::shared_ptr<GivenQueue> queue) {
  // Whether the put succeeds doesn't matter: if the other side has left, nobody is waiting for the
  // error.
  auto end_with = [&](Error e) {
    (void)queue->put(std::unexpected(std::move(e)));
    queue->close();
  };
  auto folder = by_root(root);
  if (!folder) return end_with(std::move(folder.error()));
  auto missing = folder->missing_for(have);
  if (!missing) return end_with(std::move(missing.error()));
  for (const auto& id : *missing) {
    auto object = folder->read_object(id);
    if (!object) return end_with(std::move(object.error()));
    if (!queue->put(std::move(*object))) return;  // the stream task gave up
  }
  queue->close();
}

Result<std::uint64_t> take_on(std::shared_ptr<ObjectQueue> queue, std::string root) {
  auto folder = by_root(root);
  if (!folder) {
    // Leaving makes the stream task's next put fail; otherwise it could wait for room that no one
    // will make.
    queue->leave();
    return std::unexpected(std::move(folder.error()));
  }
  std::uint64_t written = 0;
  // `arriving` lives to the end of each round, so its `hold` is let go after the object is
  // written, not when it leaves the queue.
  while (auto arriving = queue->take()) {
    const Object& object = arriving->object;
    if (auto w = folder->write_object(object.kind, object.bytes); !w) {
      queue->leave();
      return std::unexpected(std::move(w.error()));
    }
    ++written;
  }
  return written;
}

Result<qiv_versions::Arrived> arrival(std::string_view root, std::string_view head,
                                      const json& names, std::string_view from) {
  std::lock_guard guard(busy());
  QIV_TRY(auto folder, by_root(root));
  QIV_TRY_VOID(folder.take_names(offered_names(names)));
  QIV_TRY(auto arrived, folder.arrive(head, from, qiv_p2p_base::store::my_name()));
  // A giver whose head is below ours missed versions of ours: it was away
  // when they were offered, and a device back within a minute of its last
  // catch-up is not caught up again, so nothing else would bring it along
  // until this device saves once more.
  const bool giver_behind = arrived.how == "same" && arrived.version && arrived.version->id != head;
  if (arrived.how == "ours" || arrived.how == "together" || giver_behind) tell(folder);
  return arrived;
}

std::vector<std::string> have_list(const json& line) {
  std::vector<std::string> out;
  if (!line.is_object()) return out;
  auto have = line.find("have");
  if (have == line.end() || !have->is_array()) return out;
  // Items that aren't text are skipped and the rest still count, unlike in offered_names.
  for (const auto& item : *have)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::vector<std::pair<std::string, std::string>> offered_names(const json& names) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!names.is_array()) return out;
  for (const auto& pair : names) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return {};
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

std::string line_of(const json& value) {
  // Bytes that aren't valid UTF-8 are replaced, where the default handler would throw. Line feeds
  // inside strings are escaped, so the one added here is the line's end.
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string frame_head(int kind, std::uint64_t length) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(kind);
  // Highest byte first: a length of 258 leaves out[1] to out[6] zero and sets out[7] to 1 and
  // out[8] to 2.
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xff);
  return out;
}

}  // namespace qiv_p2p_versions
