#include "varrow-blobs/protocol/testing/big_requests.h"

#include "support/record/record.h"

namespace varrow_blobs::protocol::testing {

namespace record = support::record;

namespace {

// Tag 0 (get) and a hash of 32 bytes.
void header(std::vector<std::uint8_t>& out) {
  out.push_back(0x00);
  out.insert(out.end(), 32, 0x5a);
}

}  // namespace

std::vector<std::uint8_t> get_with_one_long_spec(std::size_t size) {
  std::vector<std::uint8_t> out;
  header(out);
  // One entry at offset 0, then the range spec's value count and the values.
  out.push_back(0x01);
  out.push_back(0x00);
  std::size_t n = size - out.size();
  while (out.size() + record::varint_size(n) + n > size) --n;
  record::Writer(out).varint(n);
  out.push_back(0x00);
  out.insert(out.end(), n - 1, 0x01);
  return out;
}

std::vector<std::uint8_t> get_with_many_entries(std::size_t size) {
  std::vector<std::uint8_t> body;
  std::size_t count = 0;
  // An entry (delta, [0]) takes 3 bytes, (delta, []) 2.
  for (;; ++count) {
    const std::size_t need = count % 2 == 0 ? 3 : 2;
    if (1 + 32 + 5 + body.size() + need > size) break;
    body.push_back(count == 0 ? 0x00 : 0x01);
    if (count % 2 == 0) {
      body.push_back(0x01);
      body.push_back(0x00);
    } else {
      body.push_back(0x00);
    }
  }
  std::vector<std::uint8_t> out;
  header(out);
  record::Writer(out).varint(count);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace varrow_blobs::protocol::testing
