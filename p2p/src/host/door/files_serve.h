// A folder of files as a small static web server: GET and HEAD, the
// folder's "index.html", one byte range, a content type from the name, and
// nothing outside the checkout. Files are streamed in reads of at most
// 64 KiB; HEAD and empty files never open them.
#pragma once

#include <optional>
#include <string_view>

#include "host/door/door.h"

namespace qiv_p2p_host::door {

// `folder` is relative to the door's root; `rest` is still percent-encoded;
// `path` is the request's URL path as received. Never fails.
Task<Response> serve_files(const Door& door, std::string_view folder, std::string_view rest,
                           std::string_view method, std::string_view path, std::optional<std::string_view> query,
                           std::optional<std::string_view> range);

}  // namespace qiv_p2p_host::door
