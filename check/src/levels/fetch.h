// Downloads for the UI channel: one URL fetched by curl through the
// checker's command runner (so QIV_CHECK_TOOLS stand-ins apply), with an
// argument list, no standard input, a time bound and a bound on the bytes
// kept.
//
// Keeps nothing between calls; safe from any thread.
#pragma once

#include <expected>
#include <string>

namespace level {

// The response body, or a short message: "curl didn't run: ..." when curl
// cannot be started, else the URL, ": " and curl's own error text.
std::expected<std::string, std::string> fetch(const std::string& url);

}  // namespace level
