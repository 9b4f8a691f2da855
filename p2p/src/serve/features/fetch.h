// Fetching shared files from the owner's own devices: a collection missing
// here is asked for over the blob protocol from each device that may hold
// it, present devices first, until one gives it; it is then tagged, so it
// stays in the store and shows among the shared files. After a talk
// received lines, the files its lines name are fetched in the background,
// one after another, never two fetches of one hash at once.
//
// Safe from any task; nothing here holds a Service lock across a dial or a
// fetch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service.h"
#include "talk/talk.h"
#include "varrow-blobs/hash.h"

namespace qiv_p2p::serve {

// The collection `hash` from the own devices that `from` names (empty: all;
// else a name, without regard to ASCII case, or the start of an id): the
// name of the device that gave it, or "here" when it was complete here
// already (nothing is dialled then; it is tagged all the same, as a fetch
// would have). A dial is bounded by 15 s for a
// present device and 5 s for another; the fetch itself has no bound.
// Errors: "no file store", "no device {quoted from}", "no device gave it:
// {one note per device tried, joined by "; "}".
Task<support::Result<std::string>> fetch_file(Service& node, const varrow_blobs::Hash& hash,
                                              std::string_view from);

// Starts one background task that fetches the missing files that the said
// lines of the talk `talk_id` name, and returns at once; a talk that does
// not load, or names no file, starts nothing. Failures are only logged.
void fetch_files_in(std::shared_ptr<Service> node, std::string_view talk_id);

// The hash texts of the files the talk's said lines name (a body whose
// "file" is an object with a string "hash"), in reading order, repeats
// kept.
std::vector<std::string> files_named(const qiv_p2p_talk::Talk& talk);

}  // namespace qiv_p2p::serve
