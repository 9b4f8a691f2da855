/*
 * Gives tests a real store with an orderly shutdown, a store whose far end is gone, repeatable
 * data, partial blobs and an in-memory peer. The peer keeps blobs by hash and answers each opened
 * stream in a task of its own: it decodes the request, records it, encodes the asked ranges and
 * then applies the damage or cut a test has set. Tests therefore set those fields before they
 * fetch.
 */
#include "varrow-blobs/api/testing/store_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async/testing/run.h"
#include "support/testing/xorshift.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"

namespace varrow_blobs::api::testing {

namespace asio = boost::asio;

void with_store(const std::filesystem::path& root,
                std::function<asio::awaitable<void>(Store)> body) {
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto fs = co_await store::fs::FsStore::load(root);
    if (!fs) {
      // Recorded without a fatal assertion, whose plain return is not allowed in a coroutine.
      ADD_FAILURE() << fs.error().to_string();
      co_return;
    }
    // Optional so that this handle can be dropped below, before the wait for the store's end.
    std::optional<Store> client(std::in_place, *fs);
    co_await body(*client);
    auto down =
        co_await client->call<std::monostate>([](support::async::OneshotSender<std::monostate> tx) {
          return proto::Command(proto::ShutdownRequest{std::move(tx)});
        });
    EXPECT_TRUE(down.has_value());
    client.reset();
    store::fs::FsStore last = std::move(*fs);
    // Taken while the store still exists, since the last handle is dropped before the signal is
    // awaited. Waiting for it keeps the store from outliving this call and the caller's folder.
    auto signal = last.stopped();
    { auto drop = std::move(last); }
    co_await std::move(signal);
  }());
}

Store closed_store() {
  // With the receiver gone, a command sent through the returned store cannot be delivered.
  auto [tx, rx] = support::async::channel<proto::Command>(1);
  { auto gone = std::move(rx); }
  return Store(std::move(tx));
}

std::vector<std::uint8_t> bytes(std::uint64_t size, std::uint8_t seed) {
  // The same size and seed give the same bytes, so a test can rebuild data instead of keeping it.
  return support::testing::xorshift_bytes<std::vector<std::uint8_t>>(size, 2463534242u + seed);
}

asio::awaitable<bool> add_part(const blobs::Blobs& blobs, const std::vector<std::uint8_t>& data,
                               protocol::ChunkRanges chunks) {
  // The outboard covers the whole blob even for a part, since the chosen chunks are verified
  // against the full hash.
  auto ob = bao::compute_outboard(data);
  auto enc = bao::encode_ranges(data, ob.outboard, chunks);
  if (!enc) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto pipe = util::testing::make_pipe(ex, 1 << 16);
  auto sent = co_await pipe.send->send(*enc);
  // Ends the stream before the import reads it, so the reader finds an end and does not wait for
  // more.
  pipe.send->finish();
  auto r = co_await blobs.import_bao_reader(Hash::of(data), chunks, *pipe.recv);
  co_return sent.has_value() && r.has_value();
}

Hash MemPeer::add(std::vector<std::uint8_t> data) {
  // Hash first: the next line moves the data away.
  Hash h = Hash::of(data);
  blobs_[h] = std::move(data);
  return h;
}

get::fsm::Task<support::Result<get::StreamHalves>> MemPeer::open_stream_pair() {
  ++opened;
  auto request = util::testing::make_pipe(ex_, 4096);
  auto answer = util::testing::make_pipe(ex_, 4096);
  // Spawned and not awaited: the task waits for a request that the caller can write only after it
  // has received its halves.
  asio::co_spawn(ex_, serve(std::move(request.recv), std::move(answer.send)), asio::detached);
  co_return get::StreamHalves{std::move(request.send), std::move(answer.recv)};
}

asio::awaitable<void> MemPeer::serve(std::unique_ptr<util::testing::PipeRecv> in,
                                     std::unique_ptr<util::testing::PipeSend> out) {
  auto raw = co_await in->recv_bytes(protocol::kMaxRequestSize);
  if (!raw) co_return;
  auto req = protocol::Request::decode(raw->span());
  if (!req) co_return;
  const auto* get = std::get_if<protocol::GetRequest>(&req->body());
  if (!get) co_return;
  // Recorded before the lookup, so a request for an unknown blob is seen too.
  requests.push_back(*get);
  std::vector<std::uint8_t> answer;
  const std::vector<std::uint8_t>* root = nullptr;
  if (auto it = blobs_.find(get->hash); it != blobs_.end()) root = &it->second;
  protocol::NonEmptyRequestRangeSpecIter walk(get->ranges);
  while (auto entry = walk.next()) {
    const std::vector<std::uint8_t>* blob = nullptr;
    if (entry->first == 0) {
      blob = root;
    } else if (root) {
      const std::uint64_t i = entry->first - 1;
      // Ends a request whose last entry repeats forever: with a 64-byte root, child 2 would need
      // 96 bytes.
      if ((i + 1) * 32 > root->size()) break;
      Hash::Bytes hb{};
      std::copy_n(root->begin() + static_cast<std::ptrdiff_t>(i * 32), 32, hb.begin());
      if (auto it = blobs_.find(Hash(hb)); it != blobs_.end()) blob = &it->second;
    }
    // Whatever was encoded before the missing blob is still sent.
    if (!blob) break;
    auto ob = bao::compute_outboard(*blob);
    if (!bao::encode_ranges_into(*blob, ob.outboard, entry->second, answer)) break;
  }
  // Applied to the finished answer, so offsets count from its first byte; one past the end has no
  // effect.
  if (corrupt_at && *corrupt_at < answer.size()) answer[*corrupt_at] ^= 0x55;
  if (cut_at && *cut_at < answer.size()) answer.resize(*cut_at);
  (void)co_await out->send(answer);
  out->finish();
}

}  // namespace varrow_blobs::api::testing
