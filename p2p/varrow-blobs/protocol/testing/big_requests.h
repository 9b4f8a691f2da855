// Get requests of a chosen size, shaped to cost the request decoder the
// most per byte: the inputs of the decoder's work tests and of the request
// benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varrow_blobs::protocol::testing {

// One range spec of one-byte values (boundaries 0, 1, 2, ...): one chunk
// range set with a boundary for nearly every byte of the request.
std::vector<std::uint8_t> get_with_one_long_spec(std::size_t size);

// Entries alternating between "every chunk" and "nothing", one offset
// apart: as many entries as the request can hold.
std::vector<std::uint8_t> get_with_many_entries(std::size_t size);

}  // namespace varrow_blobs::protocol::testing
