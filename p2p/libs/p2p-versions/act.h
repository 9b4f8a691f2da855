// The versions command: one JSON request in, one JSON answer out, for the
// control command "versions", the command line without a node and the local
// pages alike. Folder operations run on the kept-folder store in the data
// folder under the store lock (signals.h) and tell the rest of the node of
// every change; the versions of notes go to the notes of this process
// (open only in the node: elsewhere they answer that the notes aren't open).
//
// Everything here blocks (git and file work): call it on a blocking worker,
// never on the node's runtime. Safe from any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "versions/versions.h"

namespace qiv_p2p_versions {

// The answer to one request (see the command's table of operations), or the
// error of the request or of the store.
support::Result<nlohmann::json> act(const nlohmann::json& request);

// One operation on one open kept folder; `act` only.
support::Result<nlohmann::json> folder_op(std::string_view op, const qiv_versions::Folder& folder,
                                          const nlohmann::json& request);

// A text member counts only when it is a string of one character or more.
std::optional<std::string> given(const nlohmann::json& request, std::string_view key);
// The member's text, else "missing {key}".
support::Result<std::string> need(const nlohmann::json& request, std::string_view key);
// "who", else this device's name.
std::string who(const nlohmann::json& request);
// "when", or none.
std::optional<std::string> s(const nlohmann::json& request);

// The canonical path of a folder that may be kept: one below the home
// folder ("~" may stand for it in front), not in or under a hidden folder,
// neither inside the data folder nor holding it. Errors: "no home folder",
// "no folder {path}" (caused by the system's error), "only a folder inside
// your home folder", "not a hidden folder", "not Brannoc's own data".
support::Result<std::filesystem::path> allowed(std::string_view text);
// A place below the home folder that need not exist yet, judged as `allowed`
// judges a folder: its existing part with its links resolved, the rest as
// it is.
support::Status place_allowed(const std::filesystem::path& place);

// HOME, else USERPROFILE, made canonical. Errors: "no home folder", the
// system's error.
support::Result<std::filesystem::path> home();
// The kept-folder store: "versions" in the data folder.
qiv_versions::Versions store();

// The bytes of one file of one version of a kept folder. Errors: those of
// `allowed`, "versions of this folder aren't kept", "not in that version",
// the store's.
support::Result<std::string> file(std::string_view folder, std::string_view at,
                                  std::string_view path);

// The record of one version as answers carry it.
nlohmann::json version_json(const qiv_versions::Version& version);

}  // namespace qiv_p2p_versions
