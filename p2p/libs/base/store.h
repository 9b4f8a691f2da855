// The node's data folder and the helpers under every file it keeps: where the
// folder is, the device's secret key file, whole-file atomic writes, reading
// the first JSON value of a record file, and the settings that describe this
// device (name, kind, downloads and outbox folders) with the wall-clock time.
//
// Nothing here caches: every call reads the environment afresh. The only
// shared state is the process-wide write counter, updated atomically, so all
// functions may run on any thread. write_whole takes no lock; modules that
// read, change and write back a file serialise that cycle themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/key.h"
#include "support/error.h"
#include "varrow/key.h"

namespace qiv_p2p_base::store {

// QIV_P2P_HOME as it stands, else $XDG_DATA_HOME (or user_dir()/.local/share)
// joined with "Brannoc/p2p". Never creates anything.
std::filesystem::path home();

// $HOME, else $USERPROFILE, else "".
std::string user_dir();

// The device's secret key from the file "key" in the data folder, made on
// first use. Errors:
//  - "the key file is not 32 bytes": the file is there but of another size;
//    it is left untouched.
//  - "could not read the key file {path}": the file is there but cannot be
//    read (permissions, too many open files, ...); it is never replaced.
//  - the system's error when the folder or a new key cannot be made.
support::Result<qiv_identity::Secret> key();

// The same 32 secret bytes as the connection layer's key type.
inline varrow::SecretKey endpoint_key(const qiv_identity::Secret& secret) {
  return varrow::SecretKey::from_bytes(secret.seed());
}
inline qiv_identity::Secret identity_secret(const varrow::SecretKey& secret) {
  return qiv_identity::Secret::from_bytes(secret.to_bytes());
}

// Replaces the file at `path` with exactly `bytes`, through a temporary file
// (see temp_path) that is fully flushed before it is renamed over the target;
// the folder is flushed after. On failure the target keeps its old content
// and an already created temporary file is left where it is. A new file gets
// `mode` (less the umask); a mode with no group or other bits (0600 for
// secrets and grants) holds even for a temporary file a crash left behind.
// Errors: the system's error, or "failed to write whole buffer".
support::Status write_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            unsigned mode = 0666);
support::Status write_whole(const std::filesystem::path& path, std::string_view bytes,
                            unsigned mode = 0666);

// A flush of an open file, and of a folder's entries, that reaches the
// storage device itself, for writers that make their own files durable
// (a received file before it is reported kept). Errors: the system's error.
support::Status flush_file(int fd);
support::Status flush_folder(const std::filesystem::path& folder);

// The temporary name of one atomic write: the last extension replaced by
// "tmp.{pid}.{counter}" (appended after a dot when there is none).
std::filesystem::path temp_path(const std::filesystem::path& path, std::uint64_t counter);

// The first JSON value at the start of `bytes` (trailing bytes ignored), read
// as a T; none when there is no complete value or it is not a T.
template <class T>
std::optional<T> read_first(std::span<const std::uint8_t> bytes);
template <class T>
std::optional<T> read_first(std::string_view bytes) {
  return read_first<T>(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// This device's name: QIV_P2P_NAME, else the host name before its first dot,
// else "device". Never empty.
std::string my_name();
// "mac".
std::string my_kind();
// QIV_P2P_DOWNLOADS, else user_dir()/Downloads.
std::filesystem::path downloads();
// QIV_P2P_OUTBOX as raw bytes; none when unset.
std::optional<std::filesystem::path> outbox();
// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms();

// An environment variable that is set and valid UTF-8 text.
std::optional<std::string> env_text(const char* name);

namespace detail {
// my_name with its sources named, so tests can point them elsewhere: the
// QIV_P2P_NAME value and the host-name file. The "hostname" program is found
// through PATH.
std::string pick_name(std::optional<std::string_view> variable,
                      const std::filesystem::path& hostname_file);
// The value under which read_first parses, shared by every T.
std::optional<nlohmann::json> first_json(std::span<const std::uint8_t> bytes);
// Called between the flush of the temporary file and the rename; tests use
// it to stop a write at the point where a crash would leave the temporary
// file behind. Null in normal running.
using BeforeRename = void (*)(const std::filesystem::path& temp);
void set_before_rename(BeforeRename hook);
}  // namespace detail

template <class T>
std::optional<T> read_first(std::span<const std::uint8_t> bytes) {
  auto value = detail::first_json(bytes);
  if (!value) return std::nullopt;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    try {
      return value->template get<T>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

}  // namespace qiv_p2p_base::store
