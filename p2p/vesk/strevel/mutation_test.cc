// Seeded random mutations of valid streams, fed to every decoder for a
// bounded time: each must return a value or an error, never crash, hang or
// read outside its input (the sanitizers watch the last).
#include <chrono>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "strevel/columnar.h"
#include "strevel/delta_of_delta.h"
#include "support/testing/mutate_bytes.h"

namespace strevel {
namespace {

// One field for each column type under test, so a single mutated table reaches all five column
// readers.
struct Row {
  std::uint8_t kind = 0;
  std::uint64_t len = 0;
  std::int32_t counter = 0;
  bool flag = false;
  ByteView value;
  using Columns = strevel::Columns<RleColumn<&Row::kind>, RleColumn<&Row::len>, DeltaRleColumn<&Row::counter>,
                                   BoolRleColumn<&Row::flag>, GenericColumn<&Row::value>>;
};

Bytes mutate(Bytes b, std::mt19937_64& rng) {
  return support::testing::mutate_bytes(std::move(b), rng, support::testing::VarintRuns::Yes);
}

// Drains at most `limit` steps of a lazy reader.
template <class F>
void drain(F next, int limit = 5000) {
  // A small mutated input can announce a very long run, so the steps are capped. The drain also
  // ends on an error (!v) or at the end of the data (!*v).
  for (int i = 0; i < limit; ++i) {
    auto v = next();
    if (!v || !*v) return;
  }
}

// The corpus must not be empty, since its size is the divisor that picks a stream. The fixed seed
// repeats the order of inputs, while the number reached in the time depends on the machine.
void run_for(const std::vector<Bytes>& corpus, const std::function<void(const Bytes&)>& decode) {
  std::mt19937_64 rng(0x5e7e1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The clock is read between inputs, so a decoder that hangs is not interrupted and shows up as a
  // test that does not end.
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < deadline; ++i) {
    decode(mutate(corpus[rng() % corpus.size()], rng));
  }
}

std::vector<Bytes> rle_corpus() {
  std::mt19937_64 rng(1);
  std::vector<Bytes> out;
  for (int i = 0; i < 20; ++i) {
    AnyRleEncoder<std::uint64_t> e;
    DeltaRleEncoder d;
    BoolRleEncoder b;
    for (int j = 0; j < 30; ++j) {
      // Odd rounds draw from 0 to 2 and so give many repeats; even rounds draw from 0 to 99999,
      // where neighbours mostly differ.
      const auto v = rng() % (i % 2 ? 3 : 100000);
      e.append_value(v);
      d.append(static_cast<i128>(v));
      b.append(v % 2 == 0);
    }
    out.push_back(std::move(e).finish());
    out.push_back(std::move(d).finish());
    out.push_back(std::move(b).finish());
  }
  return out;
}

TEST(Mutation, RunLengthDecoders) {
  // The corpus mixes streams of three encoders, so each decoder also meets bytes written in
  // another one's format.
  run_for(rle_corpus(), [](const Bytes& b) {
    (void)AnyRleDecoder<std::uint64_t>(b).decode();
    (void)AnyRleDecoder<std::uint8_t>(b).decode();
    (void)AnyRleDecoder<std::uint32_t>(b).take_n_finalize(17);
    (void)DeltaRleDecoder<std::uint32_t>(b).decode();
    (void)DeltaRleDecoder<std::int64_t>(b).decode();
    (void)BoolRleDecoder(b).take_n_finalize(25);
    AnyRleIter<i128> it(b);
    drain([&] { return it.try_next(); });
    BoolRleIter bit(b);
    drain([&] { return bit.next(); });
  });
}

TEST(Mutation, DeltaOfDeltaReader) {
  std::mt19937_64 rng(2);
  std::vector<Bytes> corpus;
  for (int i = 0; i < 20; ++i) {
    DeltaOfDeltaEncoder e;
    std::int64_t x = 0;
    // Stream i holds i values, so the corpus runs from an empty stream to one of 19 values.
    for (int j = 0; j < i; ++j) {
      // Steps stay below 2^39, so x and its differences are far from the 64-bit limits and append
      // has no reason to refuse.
      x += static_cast<std::int64_t>(rng() % (std::uint64_t{1} << (rng() % 40)));
      (void)e.append(x);
    }
    corpus.push_back(std::move(e).finish());
  }
  run_for(corpus, [](const Bytes& b) {
    // The count is not in the stream, so several are tried: 0 and 1 take the path without codes,
    // and 1000 asks for more values than a corpus stream was built from.
    for (std::size_t n : {0, 1, 2, 7, 19, 1000}) {
      (void)decode_delta_of_delta<std::int64_t>(b, n);
      (void)decode_delta_of_delta<std::uint32_t>(b, n);
    }
  });
}

TEST(Mutation, ColumnarTables) {
  std::mt19937_64 rng(3);
  // Eight values of 0 to 5 bytes are shared by the rows, so equal and empty ones recur.
  std::vector<Bytes> values(8);
  for (auto& v : values) v.assign(rng() % 6, static_cast<std::uint8_t>(rng()));
  std::vector<Bytes> corpus;
  for (int i = 0; i < 10; ++i) {
    std::vector<Row> rows(rng() % 20);
    for (auto& r : rows) {
      r.kind = static_cast<std::uint8_t>(rng() % 3);
      r.len = rng() % 4;
      r.counter = static_cast<std::int32_t>(rng() % 1000);
      r.flag = rng() % 2;
      r.value = values[rng() % values.size()];
    }
    corpus.push_back(to_vec<Row>(rows));
  }
  // Failing column reads write a diagnostic line each; keep them out of the log.
  testing::internal::CaptureStderr();
  run_for(corpus, [](const Bytes& b) {
    (void)from_bytes<Row>(b);
    // Reads the same bytes lazily as well; an input the iterator refuses at the start is not
    // drained.
    if (auto it = iter_from_bytes<Row>(b)) drain([&] { return it->next(); });
  });
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace strevel
