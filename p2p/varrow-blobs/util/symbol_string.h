// A short visual fingerprint of some bytes, for telling buffers apart in
// diagnostic text at a glance. Pure function; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varrow_blobs::util {

// Three symbols of a fixed table, picked by the BLAKE3 hash of `bytes`.
std::string symbol_string(std::span<const std::uint8_t> bytes);

}  // namespace varrow_blobs::util
