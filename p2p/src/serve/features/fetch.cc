/*
 * Gets shared collections onto this device, either for a caller that waits or in the background
 * for the files a talk names. fetch_file tags what is already here, or else tries the owner's
 * matching devices in turn until one delivers. The background task skips hash texts that don't
 * parse, are here already or are claimed by another task, and runs fetch_file on the others with
 * no device filter. Claims sit in one process-wide set under a mutex; fetch_file itself neither
 * checks nor makes them.
 */
#include "serve/features/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/devices.h"
#include "base/stamp.h"
#include "base/store.h"
#include "files/global.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/utf8.h"
#include "talk/stored_talk.h"
#include "varrow-blobs/net/connection.h"

namespace qiv_p2p::serve {

namespace {

using namespace std::chrono_literals;
using qiv_p2p_base::store::Device;
using varrow_blobs::Hash;

// Devices are dialled one after another, so the bounds add up: two present and three other devices
// that don't answer cost up to 2 * 15 + 3 * 5 = 45 s.
constexpr auto kDialPresent = 15s;
constexpr auto kDialAway = 5s;

// A name must match whole, an id only by its start: "DESK" finds the device "desk", while "des"
// can match only an id. Several devices may match, and all of them become candidates.
bool matches(const Device& device, std::string_view from) {
  return from.empty() || support::ascii_iequal(device.name, from) || device.id.starts_with(from);
}

// The hash texts that background fetches have under way, process-wide.
// Never freed, like the process it belongs to.
struct Fetching {
  std::mutex lock;
  std::multiset<std::string> texts;
};
Fetching& fetching() {
  // A plain static object would be destroyed at exit, when a background task might still use its
  // mutex.
  static Fetching* kept = new Fetching;
  return *kept;
}

// Test and insert happen under one lock, so of two tasks with the same text only one gets true,
// and that one must call release. The other doesn't wait.
bool claim(const std::string& text) {
  std::lock_guard held(fetching().lock);
  if (fetching().texts.contains(text)) return false;
  fetching().texts.insert(text);
  return true;
}

// Erasing by value removes every equal entry; claim never lets a second one in, so exactly the
// caller's own goes.
void release(const std::string& text) {
  std::lock_guard held(fetching().lock);
  fetching().texts.erase(text);
}

using qiv_p2p_base::stamp::say;

// One candidate: dial, fetch what is missing, tag. The connection goes
// when the candidate is left, whatever the outcome. The payload bytes
// received, or the note's text after the device's name.
Task<support::Result<std::uint64_t>> fetch_from(Service& node, const qiv_p2p_files::Files& files,
                                                const Device& device, bool present,
                                                const Hash& hash) {
  const auto bound = present ? kDialPresent : kDialAway;
  auto dialed = co_await support::async::timeout(bound, dial(node.endpoint, device, alpn::kBlobs));
  if (!dialed) {
    if (dialed.error().is(support::CommonError::TimedOut)) co_return support::fail("no answer");
    co_return std::unexpected(std::move(dialed).error());
  }
  varrow::endpoint::Connection connection = std::move(*dialed);
  auto pair = varrow_blobs::net::BlobsConnection::make(connection);
  auto fetched = co_await files.fetch(std::move(pair), hash);
  connection.close(0, "");
  co_return fetched;
}

// The background task of fetch_files_in.
Task<void> fetch_listed(std::shared_ptr<Service> node, std::vector<std::string> texts) {
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return;
  for (const std::string& text : texts) {
    auto hash = Hash::from_str(text);
    if (!hash) continue;
    const bool here = co_await files->has(*hash);
    // If another task completes this hash between this check and the claim, fetch_file finds it
    // here and merely tags it again.
    if (here) continue;
    if (!claim(text)) continue;  // another task is fetching it
    auto fetched = co_await fetch_file(*node, *hash, "");
    // Given back before the outcome is looked at, so a hash that failed can be claimed again by a
    // later task.
    release(text);
    if (fetched) {
      node->raise_changed();
    } else {
      say(fmt::format("files: {} not fetched yet ({})", text.substr(0, 8),
                           fetched.error().to_string()));
    }
  }
}

}  // namespace

Task<support::Result<std::string>> fetch_file(Service& node, const Hash& hash,
                                              std::string_view from) {
  auto files = qiv_p2p_files::FILES.get();
  if (!files) co_return support::fail("no file store");
  // Held whole already: a fetch that was cut off between its last blob and
  // its tag leaves it so, and it is tagged now like any fetched one.
  const bool here = co_await files->has(hash);
  if (here) {
    auto tagged = co_await files->tag(hash);
    if (!tagged) co_return std::unexpected(std::move(tagged).error());
    co_return std::string("here");
  }

  // A copy of the ids taken under the lock, which is dropped before any dial. A device that turns
  // up later keeps its place and the short bound for this fetch.
  std::set<std::string> present;
  {
    auto guard = co_await node.paths_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard).error());
    for (const auto& [id, entry] : node.paths) present.insert(id);
  }
  std::vector<Device> candidates;
  for (auto& device : qiv_p2p_base::store::devices()) {
    if (matches(device, from)) candidates.push_back(std::move(device));
  }
  if (candidates.empty()) co_return support::fail("no device " + support::debug_quoted(from));
  // Stable, so the order of the device list holds within both groups: A, B, C with only B present
  // becomes B, A, C.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const Device& d) { return present.contains(d.id); });

  std::vector<std::string> notes;
  for (const Device& device : candidates) {
    const bool is_present = present.contains(device.id);
    auto fetched = co_await fetch_from(node, *files, device, is_present, hash);
    if (!fetched) {
      notes.push_back(device.name + ": " + fetched.error().to_string());
      continue;
    }
    say(fmt::format("files: {} from {} ({} bytes)", hash.to_hex().substr(0, 8), device.name,
                         *fetched));
    co_return device.name;
  }
  // Two silent devices give "desk: no answer; phone: no answer".
  std::string joined;
  for (const auto& note : notes) {
    if (!joined.empty()) joined += "; ";
    joined += note;
  }
  co_return support::fail("no device gave it: " + joined);
}

// The hash texts are taken as they stand, so "h1" passes here; parsing is left to the user of the
// list. fetch_files_in doesn't come through here but asks the stored talk for its files.
std::vector<std::string> files_named(const qiv_p2p_talk::Talk& talk) {
  std::vector<std::string> out;
  for (const auto* line : talk.said()) {
    if (!line->body.is_object()) continue;
    auto file = line->body.find("file");
    if (file == line->body.end() || !file->is_object()) continue;
    auto hash = file->find("hash");
    if (hash == file->end() || !hash->is_string()) continue;
    out.push_back(hash->get<std::string>());
  }
  return out;
}

void fetch_files_in(std::shared_ptr<Service> node, std::string_view talk_id) {
  auto talk = qiv_p2p_talk::StoredTalk::open(talk_id);
  if (!talk) return;
  std::vector<std::string> texts = (*talk)->files();
  if (texts.empty()) return;
  // The task owns its node pointer and its texts, as it outlives this call; the talk_id view isn't
  // handed on.
  node->spawn("fetching the files of a talk", fetch_listed(node, std::move(texts)));
}

}  // namespace qiv_p2p::serve
