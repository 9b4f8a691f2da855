/*
 * Makes the inputs and the reference results for the bao tests. blob_bytes fills a blob from a
 * seed, b3sum_hex hashes it with the external b3sum program, and reference_outboard builds root
 * and pairs by plain recursion, without the streaming builder or pre_order_index.
 */
#include "varrow-blobs/bao/testing/blob_fixture.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::bao::testing {

std::vector<std::uint8_t> blob_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out(size);
  // The + 1 turns seed 0 into state 1; xorshift started from zero would stay at zero.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  // The last 0 to 7 bytes reuse the current state without another step, so a short blob need not
  // be a prefix of a longer one with the same seed.
  for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  return out;
}

std::string b3sum_hex(const std::vector<std::uint8_t>& data) {
  char path[] = "/tmp/qiv-b3sum-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  close(fd);
  std::string cmd = std::string("b3sum --no-names ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) std::abort();
  char buf[128] = {};
  // If b3sum cannot be run there is no output, and the empty result makes the caller's comparison
  // fail.
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  pclose(p);
  // Only after pclose, which waits until b3sum has finished reading the file.
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {

Digest subtree(const std::vector<std::uint8_t>& data, std::uint64_t a, std::uint64_t b, std::uint64_t groups,
               std::vector<std::uint8_t>& out) {
  if (b - a == 1) {
    const std::uint64_t off = a * kGroupSize;
    const std::uint64_t len = std::min<std::uint64_t>(kGroupSize, data.size() - off);
    return group_cv(std::span(data).subspan(off, len), a * kGroupChunks, groups == 1);
  }
  // The largest power of two below the group count: five groups split 4 + 1, four split 2 + 2.
  const std::uint64_t mid = a + std::bit_floor(b - a - 1);
  // An offset, not a pointer, since the recursion grows `out` and may move it. Reserving the slot
  // before the children is what makes the order pre-order.
  const std::size_t slot = out.size();
  out.resize(slot + kPairSize);
  const Digest l = subtree(data, a, mid, groups, out);
  const Digest r = subtree(data, mid, b, groups, out);
  std::memcpy(out.data() + slot, l.data(), 32);
  std::memcpy(out.data() + slot + 32, r.data(), 32);
  return parent_cv(out.data() + slot, a == 0 && b == groups);
}

}  // namespace

std::vector<std::uint8_t> reference_outboard(const std::vector<std::uint8_t>& data, Digest& root) {
  const std::uint64_t groups = BaoTree(data.size()).groups();
  std::vector<std::uint8_t> out;
  root = subtree(data, 0, groups, groups, out);
  return out;
}

}  // namespace varrow_blobs::bao::testing
