// The plain file name at the end of a path text, which both ends of a file
// push name the file by: "/home/ada/report.pdf" and "report.pdf/." are
// report.pdf; "", "/", "." and "a/.." have none. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p::serve {

// The last component once trailing separators and "." components are
// dropped, when it is neither ".." nor holds a NUL byte; none otherwise.
std::optional<std::string> plain_name(std::string_view path);

}  // namespace qiv_p2p::serve
