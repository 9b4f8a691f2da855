// The signed UI channel: which copy of a level is in force for this process.
//
// The channel's table of contents, channel.json, is signed with Ed25519; the
// public half of the signing key is built in. Each listed file is fetched by
// its SHA-256 digest and checked against the signed table, so a level is
// taken from the channel only when every check passes, and the product
// folder keeps the last such copy ("level/<id>.json"). Downloaded levels are
// data only: nothing in them is ever run here.
//
// `load` never fails: every problem becomes a note in the level's
// `read_from` member, and the kept or built-in copy stands in. `get` loads
// each level once per process (thread-safe); `load` blocks on curl for at
// most three fetches and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "facts/record.h"

namespace level {

// Where `load` looks. `from_environment` fills it as the program runs;
// tests hand in their own, with a key whose secret half they hold.
struct Settings {
  std::string base;                                // ends in "/"
  std::string key_base64;                          // Ed25519 public key
  std::optional<std::filesystem::path> product;    // none: nothing kept
  bool offline = false;                            // QIV_LEVEL_OFFLINE is "1"

  // The base from QIV_UI_CHANNEL when it is set, valid UTF-8 and not empty
  // (the built-in one otherwise), the built-in key, the product folder of
  // qiv_dirs and QIV_LEVEL_OFFLINE.
  static Settings from_environment();
};

// The built-in channel base and public key.
extern const std::string_view kBuiltinBase;
extern const std::string_view kBuiltinKey;

// Whether `signature_file` (standard Base64 of a 64-byte signature, white
// space around it ignored) is a valid strict Ed25519 signature over `list`
// under `key_base64`.
bool list_signed(std::string_view list, std::string_view signature_file, std::string_view key_base64);

// The level in force for `id`, with `read_from` set.
facts::Json load(std::string_view id, const Settings& settings);
inline facts::Json load(std::string_view id) { return load(id, Settings::from_environment()); }

// A copy of the process's level for `id`: the first call per level loads it
// with the environment's settings, later calls copy that result. There are
// two: "os-beside-macos", and "os-beside-windows" for every other id.
facts::Json get(std::string_view id);

}  // namespace level
