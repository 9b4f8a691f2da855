// The decoding time of the costliest 1 MiB requests a peer can send, beside
// a plain varint scan of the same bytes; then the throughput of verified
// streaming on a 1 GiB file in the page cache, beside `b3sum --num-threads
// 1` on the same file: outboard computation, range encoding of the whole
// blob, and verified decoding of that stream.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/encoding.h"
#include "support/record/record.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/protocol/testing/big_requests.h"

using namespace varrow_blobs::bao;
using Clock = std::chrono::steady_clock;

namespace {

// A multiple of write_file's 1 MiB buffer, so the file comes out exactly this long; main maps the
// same length.
constexpr std::size_t kSize = std::size_t{1} << 30;

// Decimal megabytes: 1 GiB in one second gives 1073.7, not 1024.
double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Fills the file with pseudo-random words from a fixed seed, so each run of the program hashes the
// same bytes. A failed or short write aborts, since main maps the full kSize bytes.
void write_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<std::uint64_t> buf((1 << 20) / 8);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (std::size_t done = 0; done < kSize; done += buf.size() * 8) {
    for (auto& w : buf) {
      // These xor-shift steps map zero to zero, so the seed must not be zero.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (write(fd, buf.data(), buf.size() * 8) != static_cast<ssize_t>(buf.size() * 8)) std::abort();
  }
  close(fd);
}

// Best of `runs`: the first run may still fault pages in.
template <class F>
Clock::duration best_of(int runs, F&& f) {
  // Starts at the largest duration so that the first run replaces it; with `runs` at zero that
  // maximum would be returned.
  Clock::duration best = Clock::duration::max();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, Clock::now() - t0);
  }
  return best;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each costliest request shape, the worst of them, and the scan that reads
// every varint of the worst one without building anything. Best of 20: the
// figures are a few milliseconds each.
void request_decode_figures() {
  namespace testing = varrow_blobs::protocol::testing;
  // Shadows the 1 GiB kSize: inside this function the size is the protocol's request limit.
  constexpr std::size_t kSize = varrow_blobs::protocol::kMaxRequestSize;
  struct Shape {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Shape shapes[] = {{"one long range spec", testing::get_with_one_long_spec(kSize)},
                          {"most entries", testing::get_with_many_entries(kSize)}};
  Clock::duration worst{};
  const Shape* worst_shape = &shapes[0];
  for (const auto& shape : shapes) {
    auto t = best_of(20, [&] {
      // A refused request would time an early exit instead of a full decode, so a failure ends the
      // program.
      if (!varrow_blobs::protocol::Request::decode(shape.bytes)) std::abort();
    });
    fmt::print("request decode, {} (1 MiB): {:.2f} ms\n", shape.name, ms(t));
    if (t > worst) {
      worst = t;
      worst_shape = &shape;
    }
  }
  auto scan = best_of(20, [&] {
    // The scan begins at byte 33; from there to the end the bytes must read as varints, or the
    // program aborts.
    support::record::Reader r{std::span(worst_shape->bytes).subspan(33)};
    std::uint64_t sum = 0;
    while (r.remaining() > 0) {
      auto v = r.u64();
      if (!v) std::abort();
      sum += *v;
    }
    // Using the sum keeps the optimiser from dropping the reads being timed.
    if (sum == 0) std::abort();
  });
  fmt::print("request decode, worst 1 MiB request: {:.2f} ms\n", ms(worst));
  fmt::print("varint scan of that request: {:.2f} ms\n", ms(scan));
}

}  // namespace

int main() {
  request_decode_figures();
  const std::string path = fmt::format("/tmp/qiv-bench-blobs-{}.bin", getpid());
  write_file(path);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  // MAP_POPULATE faults the pages in during this call, so the timed runs below do not pay for it.
  auto* map = static_cast<const std::uint8_t*>(mmap(nullptr, kSize, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0));
  if (map == MAP_FAILED) std::abort();
  std::span<const std::uint8_t> data(map, kSize);

  Outboard ob;
  auto t_outboard = best_of(3, [&] { ob = compute_outboard(data); });

  std::vector<std::uint8_t> stream;
  // Reserved outside the timing. clear() keeps the capacity, so no run has to grow the buffer, and
  // it is needed because encode_ranges_into appends.
  stream.reserve(encoded_size(kSize, ChunkRanges::all()));
  auto t_encode = best_of(3, [&] {
    stream.clear();
    if (!encode_ranges_into(data, ob.outboard, ChunkRanges::all(), stream)) std::abort();
  });

  auto t_decode = best_of(3, [&] {
    std::uint64_t size = 0;
    std::memcpy(&size, stream.data(), 8);
    ResponseDecoder dec(ob.root, size, ChunkRanges::all());
    std::size_t pos = 8;
    // `need` refers to the decoder's own optional, which a feed call overwrites; the leaf length
    // is therefore copied before feed_leaf.
    while (const auto& need = dec.need()) {
      if (need->kind == TreeItem::Kind::Parent) {
        if (!dec.feed_parent(std::span(stream).subspan(pos).first<kPairSize>())) std::abort();
        pos += kPairSize;
      } else {
        std::size_t len = static_cast<std::size_t>(need->len);
        if (!dec.feed_leaf(std::span(stream).subspan(pos, len))) std::abort();
        pos += len;
      }
    }
  });

  std::string b3_root;
  // This time also covers starting the shell and b3sum. If b3sum is not installed the pipe stays
  // empty, fgets returns null and the program aborts.
  auto t_b3sum = best_of(3, [&] {
    FILE* p = popen(("b3sum --num-threads 1 --no-names " + path).c_str(), "r");
    char buf[128] = {};
    if (!p || !fgets(buf, sizeof buf, p)) std::abort();
    pclose(p);
    // The digest is the first 64 characters, 32 bytes in hex, without the newline.
    b3_root.assign(buf, 64);
  });

  munmap(const_cast<std::uint8_t*>(map), kSize);
  close(fd);
  unlink(path.c_str());

  // Compared after the file is removed, so a mismatch leaves no file behind, and before the
  // figures, so rates for a wrong hash are not printed.
  if (b3_root != support::hex_encode(ob.root)) {
    fmt::print(stderr, "root mismatch: {} vs {}\n", support::hex_encode(ob.root), b3_root);
    return 1;
  }
  const double b3 = mb_per_s(kSize, t_b3sum);
  const double outboard = mb_per_s(kSize, t_outboard);
  const double decode = mb_per_s(kSize, t_decode);
  fmt::print("outboard: {:.0f} MB/s\n", outboard);
  fmt::print("encode: {:.0f} MB/s\n", mb_per_s(kSize, t_encode));
  fmt::print("decode: {:.0f} MB/s\n", decode);
  fmt::print("b3sum: {:.0f} MB/s\n", b3);
  fmt::print("outboard/b3sum: {:.2f}, decode/b3sum: {:.2f}\n", outboard / b3, decode / b3);
  return 0;
}
