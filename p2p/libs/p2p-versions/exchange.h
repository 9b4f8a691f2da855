// The store's side of the versions exchange "brannoc/versions/1" (format in
// EXCHANGE.md beside this file): the giver's offer and its object reader,
// the taker's have list, its object writer and the arrival step that merges
// what came. The stream steps themselves live with the node, which owns the
// connections.
//
// `offer`, `prepare` and `arrival` hold the store lock for their whole run;
// the reader and the writer take no lock (objects never change once written)
// and run on plain threads of their own, meeting their stream task through a
// Handoff. Everything here blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p-versions/handoff.h"
#include "support/error.h"
#include "versions/versions.h"

namespace qiv_p2p_versions {

// The largest object a frame may carry (that length itself is allowed).
inline constexpr std::uint64_t kLargestObject = 536'870'912;
// The longest JSON line either side reads: the have line of a folder with
// hundreds of thousands of versions still fits.
inline constexpr std::size_t kLongestLine = std::size_t{32} << 20;
// What waits between a stream task and its thread: at most this many
// objects and, but for a single larger one, this many bytes.
inline constexpr std::size_t kQueueItems = 16;
inline constexpr std::size_t kQueueBytes = std::size_t{64} << 20;

// An object on its way to the taker's writer, with what the stream side
// keeps for it until the writer is done with it (the share of memory it
// takes from its device's bound): `hold` goes with the object's bytes.
struct Arriving {
  Arriving(qiv_versions::Object object, std::shared_ptr<void> hold = nullptr)
      : object(std::move(object)), hold(std::move(hold)) {}
  qiv_versions::Object object;
  std::shared_ptr<void> hold;
};
using ObjectQueue = Handoff<Arriving>;
// The giver's items: an object, or the error that ends the objects.
using GivenQueue = Handoff<support::Result<qiv_versions::Object>>;
std::shared_ptr<ObjectQueue> object_queue();
std::shared_ptr<GivenQueue> given_queue();

// The kept folder with that root. Error: "no such folder here". No lock.
support::Result<qiv_versions::Folder> by_root(std::string_view root);

// {"folder","head","names","root"} for the kept folder with that root.
// Errors: "no such folder here", "a folder outside the home folder", the
// store's.
support::Result<nlohmann::json> offer(std::string_view root);

// The ids of the versions this device holds of the offered folder; a folder
// it did not have is made below the home folder first. Errors: "no root",
// "not a place for a folder: {quoted}", the place's and the store's.
support::Result<std::vector<std::string>> prepare(const nlohmann::json& offer,
                                                  std::string_view from);

// The giver's reader: every object the taker lacks, in order, then the end
// (a failure goes on the queue as its last item). Stops quietly once the
// stream task left the queue.
void give_on(std::string root, std::vector<std::string> have, std::shared_ptr<GivenQueue> queue);

// The taker's writer: writes each object from the queue until it is closed
// and empty; the count written. Errors: "no such folder here", "not a kind
// of object: {kind}", the store's. Leaves the queue when it stops early.
support::Result<std::uint64_t> take_on(std::shared_ptr<ObjectQueue> queue, std::string root);

// The arrival step: the offered names taken, the offered head merged as
// `arrive` does with this device's name as the author, and, when this
// device then holds versions the giver lacks ("ours", "together", or a
// giver's head below this device's), the folder told (so it is offered
// onward, the giver included).
support::Result<qiv_versions::Arrived> arrival(std::string_view root, std::string_view head,
                                               const nlohmann::json& names, std::string_view from);

// The text items of "have" (none when it is absent or not a list).
std::vector<std::string> have_list(const nlohmann::json& line);
// [version id, name] pairs of "names"; anything else counts as none.
std::vector<std::pair<std::string, std::string>> offered_names(const nlohmann::json& names);

// One JSON line as the stream carries it: compact, members sorted, a line
// feed after it.
std::string line_of(const nlohmann::json& value);
// An object frame's head: its kind byte and its length, 8 bytes big-endian.
std::string frame_head(int kind, std::uint64_t length);

}  // namespace qiv_p2p_versions
