// The work a peer's request costs to decode grows with its size, not with
// its square: counted here as the bytes the decoder allocates, which every
// boundary it copies into new storage adds to.
#include <gtest/gtest.h>

#include "support/testing/counted_new.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/protocol/testing/big_requests.h"

namespace varrow_blobs::protocol {
namespace {

// Bytes allocated while decoding `bytes` into a request.
std::size_t decode_cost(const std::vector<std::uint8_t>& bytes, std::size_t& entries,
                        std::size_t& boundaries) {
  const std::size_t before = support::testing::allocated_bytes();
  auto req = Request::decode(bytes);
  const std::size_t cost = support::testing::allocated_bytes() - before;
  EXPECT_TRUE(req) << req.error().to_string();
  entries = boundaries = 0;
  if (req) {
    const auto& seq = std::get<GetRequest>(req->body()).ranges;
    entries = seq.entries().size();
    for (const auto& e : seq.entries()) boundaries += e.ranges.boundaries().size();
  }
  return cost;
}

TEST(RequestDecodeWork, GrowsLinearlyWithTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> (*make)(std::size_t);
  };
  const Case cases[] = {{"one long spec", testing::get_with_one_long_spec},
                        {"many entries", testing::get_with_many_entries}};
  for (const auto& c : cases) {
    // Twice the request, at most about twice the work: a union per range
    // made the long spec cost 4x (and about 6 GB at 32 KiB).
    std::size_t entries = 0, boundaries = 0;
    const auto small = c.make(16 * 1024);
    const std::size_t small_cost = decode_cost(small, entries, boundaries);
    const auto big = c.make(32 * 1024);
    const std::size_t big_cost = decode_cost(big, entries, boundaries);
    // The decoded request really is as large as its bytes allow.
    EXPECT_GT(entries + boundaries, big.size() / 3) << c.name;
    EXPECT_LT(big_cost, 3 * small_cost) << c.name << ": " << small_cost << " then " << big_cost;
    // And in absolute terms: a bounded number of bytes per request byte.
    EXPECT_LT(big_cost, 256 * big.size()) << c.name;
  }
}

}  // namespace
}  // namespace varrow_blobs::protocol
