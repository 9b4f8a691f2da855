// Meet lists ("brannoc/meet/1"): two own devices swap the device records
// they know on one bidirectional stream, the dialer first, and each merges
// the other's list into its own records. This file holds the answering side
// and the two list operations both sides use; the dialing side is `meet` of
// tasks/introductions.h.
//
// A list is a JSON array of device records: this device's description
// first ("added" 0, this build, "macos"), then its own device records in
// their stored order. It is the whole content of one direction of the
// stream.
//
// Thread-safety: `take_list` does file work (run it on the blocking pool)
// and may be called from any thread; it writes through the device store's
// own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/devices.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The most of a list that is read, and the most entries of it considered.
inline constexpr std::size_t kMeetListLimit = 262144;
inline constexpr std::size_t kMeetEntries = 256;
// How long a side waits for the other's list.
inline constexpr std::chrono::seconds kMeetListWait{15};

// This device's description, then every own device record.
std::vector<qiv_p2p_base::store::Device> known_list(const varrow::endpoint::Endpoint& endpoint);
// The list as compact JSON.
std::string list_text(const std::vector<qiv_p2p_base::store::Device>& list);

// Merges the list that the own device `sender` sent: the sender's own
// entry refreshes its record, devices met for the first time are kept and
// reached (and the other own devices are told), an entry that names in
// "replaces" a device known here makes this side forget that device;
// entries this side forgot or already knows (other than the sender) are
// left alone. Errors: bytes that are not a JSON array of device records
// (nothing changed), a store failure (what was written before it stays).
support::Status take_list(const std::shared_ptr<Service>& node, std::string_view sender,
                          std::string_view bytes);

// The answer of "brannoc/meet/1" (the `Answer` signature of incoming.h):
// reads the dialer's list, answers with this side's list, then merges the
// dialer's. Errors: the stream's, "no list came" (nothing within 15 s), a
// list over 256 KiB (nothing sent), the merge's.
Task<support::Status> answer_meet(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer);

}  // namespace qiv_p2p::serve
