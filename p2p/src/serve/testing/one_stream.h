// Bench helper: the endpoint's own one-stream figure, measured the way
// bench-quic measures it (two endpoints of this process over 127.0.0.1,
// each on a thread of its own, 4 MiB writes, until the peer acknowledged
// the stream's end), and the patterned bytes the benches send. The node
// benches print their figures beside it, from the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qiv_p2p::serve::testing {

// `size` bytes of the pattern at `offset` of a long stream.
std::vector<std::uint8_t> piece(std::size_t size, std::size_t offset);

// MiB/s of one stream of `total` bytes, every byte checked; none when it
// did not work. `payload` other than 0 sets the UDP payload size; `later`
// keeps a first connection open beside the measured one; `threads` runs
// each side's runtime on that many threads (the node runs its on two).
std::optional<double> endpoint_one_stream(std::size_t total, std::size_t payload,
                                          bool later = false, int threads = 1);

}  // namespace qiv_p2p::serve::testing
