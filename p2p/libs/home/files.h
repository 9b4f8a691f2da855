// The rules of serving a folder of files: the content type of a name, the
// one byte range a Range header may ask for, the relative path a request's
// rest may name (never "..", a hidden name, a NUL, a ":" or a backslash),
// and the resolution of that path to a canonical file that lies inside the
// checkout (symbolic links followed, never out of it).
//
// Pure functions except `resolve`, which asks the file system (run it on a
// blocking pool); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qiv_home::files {

// The content type for the path's last component.
std::string_view kind(const std::filesystem::path& path);

struct Whole {
  bool operator==(const Whole&) const = default;
};
struct Bytes {
  std::uint64_t first = 0, last = 0;  // inclusive
  bool operator==(const Bytes&) const = default;
};
struct Outside {
  bool operator==(const Outside&) const = default;
};
using Span = std::variant<Whole, Bytes, Outside>;

Span part(std::string_view range, std::uint64_t size);

// The relative path (possibly empty: the folder itself) that the still
// percent-encoded `rest` names; none when it may not be served.
std::optional<std::string> safe(std::string_view rest);

// Whether canonical `path` is `root` or lies beneath it, by whole components.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical path of root/folder/relative when it exists and lies inside
// `root` (itself canonical); none otherwise.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view folder,
                                             std::string_view relative);

}  // namespace qiv_home::files
