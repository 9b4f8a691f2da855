// The page key: a secret made fresh by every run of the node and written to
// "page-key" in the data folder, so that only programs that can read the
// user's data folder can use the page host's API. Also the target helpers of
// the page requests that carry it (header "x-brannoc-key" or query "qivk=")
// and the form decoding of query values.
//
// The key is made at most once per process, under a once-only guard; after
// that it is read without a lock. Everything here is safe from any thread.
// The key is never logged.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p::host {

// The process's key, 64 lower-case hex characters; made (and written to the
// key file) on first use.
const std::string& page_key();

// Writes `key` to "page-key" in the data folder (mode 0600), through a
// temporary file renamed over it.
[[nodiscard]] support::Status write_page_key(std::string_view key);

// Whether a request for `target` must carry the key.
bool needs_page_key(std::string_view target);

// Whether the request head or the target's query carries the key.
bool has_page_key(std::string_view head, std::string_view target);

// `target` without its "qivk=" query parameters.
std::string without_page_key(std::string_view target);

// Form decoding of one query value: "+" is a blank, "%XX" a byte; the
// bytes are read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

}  // namespace qiv_p2p::host
