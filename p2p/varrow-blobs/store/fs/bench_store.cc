// Throughput of the blob store engine through its requests, on a store in a
// temporary folder: importing bytes (hash, outboard and owned data file),
// the verified Bao export of the whole blob, the byte-range export in its
// 1 KiB pieces, and the Bao import of a verified stream into a new blob.
// Then the import of a 1 GiB file until it is reported done (which includes
// making it durable), beside `cp` and `sync` of the same file in the same
// folder, and the store's answer time to status requests sent all through
// that import.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/task_handle.h"
#include "varrow-blobs/store/fs/file.h"

#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/tree.h"
#include "varrow-blobs/store/fs/store.h"

namespace asio = boost::asio;
namespace proto = varrow_blobs::api::proto;
using namespace varrow_blobs;
using namespace varrow_blobs::store::fs;
using Clock = std::chrono::steady_clock;

namespace {

// Size of the in-memory blobs, 268435456 bytes; the file import uses the 1 GiB below.
constexpr std::size_t kSize = std::size_t{256} << 20;
constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;

// Counts in units of 1e6 bytes, not MiB: 256 MiB in half a second is about 537 MB/s.
double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Takes the receiver over and reads until it yields nothing, so a time taken afterwards covers the
// whole stream. Items are counted and dropped, whatever they hold.
template <class T>
asio::awaitable<std::size_t> drain(proto::Rx<T> rx) {
  std::size_t n = 0;
  while (auto r = co_await rx.recv()) ++n;
  co_return n;
}

// A file of `size` pseudo-random bytes, written in 16 MiB pieces.
bool write_source(const std::filesystem::path& path, std::uint64_t size) {
  auto f = File::create(path);
  if (!f) return false;
  std::vector<std::uint8_t> piece(std::size_t{16} << 20);
  // The generator below needs a nonzero start, as zero would stay zero for good. The fixed seed
  // gives the same file on each run, and the state carries on from piece to piece so that pieces
  // do not repeat.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t off = 0; off < size; off += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      // The comma operator runs the three steps in order, each working on the result of the one
      // before.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(piece.data() + i, &x, 8);
    }
    // The last piece is cut to what is left: a size of 20 MiB is written as 16 MiB and then 4 MiB.
    if (!f->write_all(std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - off)))))
      return false;
  }
  return true;
}

// One request and its answer. The sending half of the oneshot travels inside the command; if no
// answer comes back, a default status is returned, so the caller cannot tell the two apart.
// `store` and `hash` are held by reference and must outlive the await.
asio::awaitable<meta::BlobStatus> status(FsStore& store, const Hash& hash) {
  auto [tx, rx] = support::async::oneshot<meta::BlobStatus>();
  proto::Command cmd = proto::BlobStatusRequest{hash, std::move(tx)};
  (void)co_await store.send(std::move(cmd));
  auto r = co_await rx.recv();
  co_return r ? *r : meta::BlobStatus{};
}

// Sends status requests one after another, a millisecond apart, until
// `done`; records each answer's wait.
asio::awaitable<void> probe(FsStore& store, const bool& done, std::vector<double>& waits_ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  // The hash of three bytes that this program never imports, so the question is not about the blob
  // being written at the time.
  const Hash other = Hash::of(std::vector<std::uint8_t>{1, 2, 3});
  // `done` belongs to the caller and is looked at once per round, so up to one request and one
  // pause may follow after it is set. A plain bool is enough because both coroutines run on the
  // single thread that runs the io_context.
  while (!done) {
    const auto t0 = Clock::now();
    (void)co_await status(store, other);
    // Measures the round trip from building the request to having the answer; the pause comes
    // after and is not counted.
    waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// One import of `source` until it is reported done, with status requests
// sent all through it; the blob is deleted again afterwards.
asio::awaitable<std::optional<Clock::duration>> import_once(FsStore& store, const std::filesystem::path& source,
                                                            std::vector<double>& waits_ms) {
  // The prober keeps references to this flag and to `waits_ms`, so it has to be joined before this
  // frame ends.
  bool done = false;
  auto ex = co_await asio::this_coro::executor;
  auto prober = support::async::spawn_task(ex, probe(store, done, waits_ms));
  const auto t0 = Clock::now();
  auto [tx, rx] = support::async::channel<proto::AddProgressItem>(64);
  // Copy mode, since the same source file is imported again in the next round.
  proto::Command add = proto::ImportPathRequest{source, proto::ImportMode::Copy, BlobFormat::Raw,
                                                proto::Scope::global(), std::move(tx)};
  (void)co_await store.send(std::move(add));
  std::optional<Hash> hash;
  // Reads until the stream ends, not just until Done. An error is printed and leaves `hash` empty
  // unless a Done item arrives as well.
  while (auto item = co_await rx.recv()) {
    if (auto* d = std::get_if<proto::add_progress::Done>(&*item)) hash = d->tag.hash();
    if (auto* e = std::get_if<proto::add_progress::Error>(&*item)) fmt::print(stderr, "import: {}\n", e->error);
  }
  // Taken before the prober is stopped and joined, so its last request and pause do not lengthen
  // the import time.
  const auto took = Clock::now() - t0;
  done = true;
  (void)co_await prober.join();
  if (!hash) co_return std::nullopt;
  auto [dtx, drx] = support::async::oneshot<support::Status>();
  // The next round imports the same bytes, and without this it would find the blob in the store.
  // Waiting for the answer keeps the deletion out of the next measurement.
  proto::Command del = proto::BlobDeleteRequest{{*hash}, true, std::move(dtx)};
  (void)co_await store.send(std::move(del));
  (void)co_await drx.recv();
  co_return took;
}

// Sorts its own copy and leaves the caller's order alone. The list must not be empty; three values
// pick index 1, and an even count picks the upper of the middle two.
double median(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double>(v[v.size() / 2]).count();
}

// Alternates timed `cp` and `sync` runs with imports of one source file, then prints the rates,
// their ratio and the spread of the status waits. `dir` should be on the store's file system for
// the two to be comparable. A failed copy or import ends the comparison without printing figures.
asio::awaitable<void> bench_file_import(FsStore& store, const std::filesystem::path& dir) {
  const auto source = dir / "source.bin";
  const auto copy = dir / "copy.bin";
  if (!write_source(source, kFileSize)) {
    fmt::print(stderr, "cannot write {}\n", source.string());
    co_return;
  }
  // The disk is shared with whatever else runs: rounds of both contenders
  // in turn, each starting with the source on the device and in the page
  // cache and nothing else left to write; the medians are compared.
  constexpr int kRounds = 3;
  std::vector<Clock::duration> cp_times, import_times;
  std::vector<double> waits_ms;
  for (int round = 0; round < kRounds; ++round) {
    ::sync();
    const auto t0 = Clock::now();
    // `sync` runs within the timed command, so the copy is charged for reaching the device just as
    // the import is. `std::system` blocks this thread until both have finished.
    const std::string cmd = fmt::format("cp '{}' '{}' && sync", source.string(), copy.string());
    if (std::system(cmd.c_str()) != 0) {
      fmt::print(stderr, "cp failed\n");
      co_return;
    }
    cp_times.push_back(Clock::now() - t0);
    // Removed before the second `sync`, so the import does not start with the copy still on the
    // disk or its removal pending.
    std::filesystem::remove(copy);
    ::sync();
    auto took = co_await import_once(store, source, waits_ms);
    if (!took) co_return;
    import_times.push_back(*took);
  }
  std::filesystem::remove(source);

  // Waits from the three rounds are pooled. Sorting lets the lines below read the median, the
  // percentile and the maximum by index.
  std::sort(waits_ms.begin(), waits_ms.end());
  const double cp_rate = static_cast<double>(kFileSize) / 1e6 / median(cp_times);
  const double import_rate = static_cast<double>(kFileSize) / 1e6 / median(import_times);
  fmt::print("file size: {} MiB\n", kFileSize >> 20);
  fmt::print("import file, until durable and reported done (median of {}): {:.0f} MB/s\n", kRounds, import_rate);
  fmt::print("cp + sync of the same file (median of {}): {:.0f} MB/s\n", kRounds, cp_rate);
  // Above 1 means the import was faster than the copy.
  fmt::print("import file vs cp + sync: {:.2f} x\n", import_rate / cp_rate);
  fmt::print("status requests answered during the imports: {}\n", waits_ms.size());
  if (!waits_ms.empty()) {
    fmt::print("status answer during the imports, median: {:.2f} ms\n", waits_ms[waits_ms.size() / 2]);
    // For 1000 waits this is index 990. The integer division stays below the size even for a
    // single wait, where it gives index 0.
    fmt::print("status answer during the imports, 99th percentile: {:.2f} ms\n", waits_ms[waits_ms.size() * 99 / 100]);
    fmt::print("status answer during the imports, max: {:.2f} ms\n", waits_ms.back());
  }
}

// Runs the in-memory measurements in sequence on one store: the imported blob's hash feeds both
// exports, and a changed copy of its bytes feeds the Bao import. The file import follows, then an
// orderly stop. Generating data and building the items to import happen outside the timed
// stretches.
asio::awaitable<void> bench(std::filesystem::path root) {
  std::vector<std::uint8_t> data(kSize);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Keeps the low byte of each generator step, so the content is the same on each run.
    b = static_cast<std::uint8_t>(x);
  }
  auto store = co_await FsStore::load(root);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().to_string());
    co_return;
  }
  // `data` is moved from here on; later steps take the content from `bytes`.
  const support::SharedBytes bytes(std::move(data));

  auto t0 = Clock::now();
  auto [atx, arx] = support::async::channel<proto::AddProgressItem>(64);
  proto::Command add =
      proto::ImportBytesRequest{bytes, BlobFormat::Raw, proto::Scope::global(), std::move(atx)};
  (void)co_await store->send(std::move(add));
  // Stays empty if the import never reports Done, and then there is nothing to export.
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
  // One flipped bit gives the blob another root hash, so the store cannot answer from the blob it
  // already holds.
  other[0] ^= 1;
  auto ob = bao::compute_outboard(other);
  const bao::BaoTree tree(other.size());
  std::vector<bao_file::BaoContentItem> items;
  bao::PreOrderWalk walk(tree, tree.truncate(bao::ChunkRanges::all()));
  while (auto it = walk.next()) {
    if (it->kind == bao::TreeItem::Kind::Parent) {
      bao_file::BaoParent p{it->node, {}};
      // Pairs lie in the outboard in the order the walk meets the parents, so the parent with
      // `pre_order` 2 starts at 2 * kPairSize.
      std::copy_n(ob.outboard.begin() + static_cast<std::ptrdiff_t>(it->pre_order * bao::kPairSize),
                  bao::kPairSize, p.pair.begin());
      items.emplace_back(p);
    } else {
      // Each leaf gets its own copy of its bytes, made before the clock starts.
      items.emplace_back(bao_file::BaoLeaf{
          it->offset,
          support::SharedBytes::copy_of(std::span(other).subspan(it->offset, it->len))});
    }
  }
  // The clock restarts only now, which leaves hashing and item building out of the import figure.
  t0 = Clock::now();
  auto [itx, irx] = support::async::channel<bao_file::BaoContentItem>(32);
  auto [otx, orx] = support::async::oneshot<support::Status>();
  proto::Command imp =
      proto::ImportBaoRequest{Hash(ob.root), other.size(), std::move(irx), std::move(otx)};
  (void)co_await store->send(std::move(imp));
  // The request went out first with the receiving end, so the items have a reader while they are
  // being sent. They are moved, which leaves `items` spent.
  for (auto& item : items) (void)co_await itx.send(std::move(item));
  { auto end = std::move(itx); }
  // The block above destroyed the sender, which ends the item stream; the time is read after the
  // store's answer, not after the last send.
  auto imported = co_await orx.recv();
  const auto t_bao_import = Clock::now() - t0;

  // One "figure: value unit" line each; the blob and the batch sizes first.
  fmt::print("blob size: {} MiB\n", kSize >> 20);
  fmt::print("bao export items: {}\n", bao_items);
  fmt::print("range export items: {}\n", range_items);
  fmt::print("import bytes (hash, outboard, owned file): {:.0f} MB/s\n", mb_per_s(kSize, t_import));
  fmt::print("export bao: {:.0f} MB/s\n", mb_per_s(kSize, t_bao));
  fmt::print("export ranges: {:.0f} MB/s\n", mb_per_s(kSize, t_ranges));
  // Two things can be missing: the answer itself, or success inside it.
  if (imported && *imported) {
    fmt::print("import bao: {:.0f} MB/s\n", mb_per_s(kSize, t_bao_import));
  } else {
    fmt::print(stderr, "import bao failed\n");
  }

  // The parent is the folder made by `main`, so the source and the copy lie beside the store's
  // files and go when that folder is removed.
  co_await bench_file_import(*store, root.parent_path());

  auto [stx, srx] = support::async::oneshot<std::monostate>();
  proto::Command shut = proto::ShutdownRequest{std::move(stx)};
  (void)co_await store->send(std::move(shut));
  (void)co_await srx.recv();
  // Taken while `*store` is still whole, because the next line moves the store out and destroys
  // it. Waiting last means that this coroutine no longer holds the store while it waits for the
  // stop.
  auto stopped = store->stopped();
  { auto last = std::move(*store); }
  store = support::fail("closed");
  co_await std::move(stopped);
}

}  // namespace

int main() {
  // The random number keeps runs apart, so one run does not open or delete another's folder.
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("bench-store-{}", std::random_device{}());
  asio::io_context ioc(1);
  asio::co_spawn(ioc, bench(root / "files"), asio::detached);
  // Returns once the bench coroutine has finished and no work is left, so the folder is removed
  // after the store has been let go. The `error_code` overload keeps a failed removal from
  // throwing.
  ioc.run();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
