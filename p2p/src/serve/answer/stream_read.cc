/*
 * Gathers a peer's stream into one string, up to 16 KiB per read, charging each piece before it is
 * kept.
 */
#include "serve/answer/stream_read.h"

#include "serve/answer/peer_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace qiv_p2p::serve {

Task<support::Result<std::string>> read_to_end(varrow::endpoint::Connection connection,
                                               std::int64_t stream, std::size_t limit) {
  std::string text;
  ReadCharge charge(connection.remote_id().to_string());
  std::array<std::uint8_t, 16384> buffer{};
  while (true) {
    // One byte past the limit is enough to know the stream is too long.
    std::size_t room = std::min(buffer.size(), limit - text.size() + 1);
    auto n = co_await connection.read(stream, std::span(buffer).first(room));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return text;
    // With a limit of 10 and 8 bytes held, room is 3: two more bytes fit, three fail here. Text
    // thus never outgrows the limit, and the subtraction above can't wrap.
    if (text.size() + *n > limit) co_return support::fail(fmt::format("more than {} bytes", limit));
    QIV_CO_TRY_VOID(charge.add(*n));
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace qiv_p2p::serve
