// The page files the page host serves without the page key: the product's
// surfaces ("call", "talk", "frame", "shell", "layouts", "apps") from the
// web root QIV_P2P_WEB, and the user's own apps under "/own/NAME/" from
// the app folders (QIV_P2P_OWN, else the product's data folders).
//
// Every file handed out resolves, symbolic links followed, inside the
// folder it is served from: no "..", "." or hidden piece, no empty piece,
// no NUL, and no link that leads out. Settings are read at every call.
// Pure functions of the environment and the file system; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv_p2p::host {

// The file for a route path (its query or fragment ignored), or none.
std::optional<std::filesystem::path> web_file(std::string_view route_path);

// The own app file for the path after "/own/", or none.
std::optional<std::filesystem::path> own_file(std::string_view rest);

// The app folders in search order.
std::vector<std::filesystem::path> own_dirs();

// The content type by the name's extension, "application/octet-stream"
// when it has none the host knows.
std::string kind_of(const std::filesystem::path& path);

}  // namespace qiv_p2p::host
