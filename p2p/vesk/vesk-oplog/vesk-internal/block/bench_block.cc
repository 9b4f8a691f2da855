// Encoding and decoding change blocks: a block of text-typing changes
// (one insert and one map set per change), written, its header read, and
// parsed whole.
#include <chrono>
#include <cstdio>
#include <string>

#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/changes_block.h"

using namespace vesk_internal;

namespace {

// Mean wall time of one call in microseconds. The calls run back to back without a warm-up, so the
// cost of the first ones is part of the mean; `iters` must be positive.
template <class F>
double per_iter_us(int iters, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / iters;
}

}  // namespace

int main() {
  SharedArena arena;
  auto text = arena.register_container(ContainerID::new_root("text", vesk_common::ContainerType::Text));
  auto map = arena.register_container(ContainerID::new_root("meta", vesk_common::ContainerType::Map));
  std::vector<Change> changes;
  Counter c = 0;
  for (int i = 0; i < 1000; ++i) {
    Change ch;
    ch.id = {42, c};
    ch.lamport = static_cast<Lamport>(c);
    // Each change covers seven counters, six for the text and one for the map set, so `c - 1` is
    // the last op of the change before: change 2 starts at 14 and depends on 13.
    if (i) ch.deps = Frontiers(ID{42, c - 1});
    ch.timestamp = 1700000000 + i;
    ch.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"hello ", 6, static_cast<std::uint32_t>(c)}}, c, text));
    ch.push_op(Op{c + 6, map, MapSet{"cursor", VeskValue::I64(c)}});
    c += 7;
    changes.push_back(std::move(ch));
  }
  Bytes bytes;
  const double enc = per_iter_us(50, [&] { bytes = encode_block(changes, arena); });
  const double hdr = per_iter_us(200, [&] { (void)decode_header(bytes); });
  const double parse = per_iter_us(50, [&] {
    // The arena and the header are made anew in each round, because both keep what an earlier
    // parse put into them. The figure therefore includes decoding the header.
    SharedArena fresh;
    auto h = decode_header(bytes);
    (void)parse_block(bytes, *h, fresh);
  });
  std::printf("changes per block: %zu\n", changes.size());
  std::printf("ops per block: %zu\n", changes.size() * 2);
  std::printf("block size: %zu bytes\n", bytes.size());
  std::printf("encode_block: %.1f us/block\n", enc);
  std::printf("decode_header: %.1f us/block\n", hdr);
  std::printf("parse_block: %.1f us/block\n", parse);
  std::printf("parse_block per op: %.0f ns/op\n", parse * 1000 / (changes.size() * 2));
  return 0;
}
