// Throughput of the blob store engine through its requests, on a store in a
// temporary folder: importing bytes (hash, outboard and owned data file),
// the verified Bao export of the whole blob, the byte-range export in its
// 1 KiB pieces, and the Bao import of a verified stream into a new blob.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/tree.h"
#include "varrow-blobs/store/fs/store.h"

namespace asio = boost::asio;
namespace proto = varrow_blobs::api::proto;
using namespace varrow_blobs;
using namespace varrow_blobs::store::fs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

template <class T>
asio::awaitable<std::size_t> drain(proto::Rx<T> rx) {
  std::size_t n = 0;
  while (auto r = co_await rx.recv()) ++n;
  co_return n;
}

asio::awaitable<void> bench(std::filesystem::path root) {
  std::vector<std::uint8_t> data(kSize);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  auto store = co_await FsStore::load(root);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().to_string());
    co_return;
  }
  const support::SharedBytes bytes(std::move(data));

  auto t0 = Clock::now();
  auto [atx, arx] = support::async::channel<proto::AddProgressItem>(64);
  proto::Command add =
      proto::ImportBytesRequest{bytes, BlobFormat::Raw, proto::Scope::global(), std::move(atx)};
  (void)co_await store->send(std::move(add));
  std::optional<Hash> hash;
  while (auto item = co_await arx.recv()) {
    if (auto* d = std::get_if<proto::add_progress::Done>(&*item)) hash = d->tag.hash();
  }
  const auto t_import = Clock::now() - t0;
  if (!hash) co_return;

  t0 = Clock::now();
  auto [btx, brx] = support::async::channel<proto::BaoItem>(32);
  proto::Command exp = proto::ExportBaoRequest{*hash, bao::ChunkRanges::all(), std::move(btx)};
  (void)co_await store->send(std::move(exp));
  const std::size_t bao_items = co_await drain(std::move(brx));
  const auto t_bao = Clock::now() - t0;

  t0 = Clock::now();
  auto [rtx, rrx] = support::async::channel<proto::ExportRangesItem>(32);
  proto::Command ranges =
      proto::ExportRangesRequest{*hash, support::RangeSet::all(), std::move(rtx)};
  (void)co_await store->send(std::move(ranges));
  const std::size_t range_items = co_await drain(std::move(rrx));
  const auto t_ranges = Clock::now() - t0;

  // A second blob of the same size, imported as verified items.
  std::vector<std::uint8_t> other(bytes.begin(), bytes.end());
  other[0] ^= 1;
  auto ob = bao::compute_outboard(other);
  const bao::BaoTree tree(other.size());
  std::vector<bao_file::BaoContentItem> items;
  bao::PreOrderWalk walk(tree, tree.truncate(bao::ChunkRanges::all()));
  while (auto it = walk.next()) {
    if (it->kind == bao::TreeItem::Kind::Parent) {
      bao_file::BaoParent p{it->node, {}};
      std::copy_n(ob.outboard.begin() + static_cast<std::ptrdiff_t>(it->pre_order * bao::kPairSize),
                  bao::kPairSize, p.pair.begin());
      items.emplace_back(p);
    } else {
      items.emplace_back(bao_file::BaoLeaf{
          it->offset,
          support::SharedBytes::copy_of(std::span(other).subspan(it->offset, it->len))});
    }
  }
  t0 = Clock::now();
  auto [itx, irx] = support::async::channel<bao_file::BaoContentItem>(32);
  auto [otx, orx] = support::async::oneshot<support::Status>();
  proto::Command imp =
      proto::ImportBaoRequest{Hash(ob.root), other.size(), std::move(irx), std::move(otx)};
  (void)co_await store->send(std::move(imp));
  for (auto& item : items) (void)co_await itx.send(std::move(item));
  { auto end = std::move(itx); }
  auto imported = co_await orx.recv();
  const auto t_bao_import = Clock::now() - t0;

  // One "figure: value unit" line each; the blob and the batch sizes first.
  fmt::print("blob size: {} MiB\n", kSize >> 20);
  fmt::print("bao export items: {}\n", bao_items);
  fmt::print("range export items: {}\n", range_items);
  fmt::print("import bytes (hash, outboard, owned file): {:.0f} MB/s\n", mb_per_s(kSize, t_import));
  fmt::print("export bao: {:.0f} MB/s\n", mb_per_s(kSize, t_bao));
  fmt::print("export ranges: {:.0f} MB/s\n", mb_per_s(kSize, t_ranges));
  if (imported && *imported) {
    fmt::print("import bao: {:.0f} MB/s\n", mb_per_s(kSize, t_bao_import));
  } else {
    fmt::print(stderr, "import bao failed\n");
  }

  auto [stx, srx] = support::async::oneshot<std::monostate>();
  proto::Command shut = proto::ShutdownRequest{std::move(stx)};
  (void)co_await store->send(std::move(shut));
  (void)co_await srx.recv();
  auto stopped = store->stopped();
  { auto last = std::move(*store); }
  store = support::fail("closed");
  co_await std::move(stopped);
}

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("bench-store-{}", std::random_device{}());
  asio::io_context ioc(1);
  asio::co_spawn(ioc, bench(root / "files"), asio::detached);
  ioc.run();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
