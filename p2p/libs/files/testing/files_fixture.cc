/*
 * Gives tests a scratch folder, repeatable bytes and a Files over a real store. with_files runs
 * the body as a coroutine between loading the store and shutting it down, and returns once the
 * store has stopped, so a Scratch declared before the call is removed after that.
 */
#include "files/testing/files_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <variant>

#include "support/async/testing/run.h"
#include "support/testing/xorshift.h"
#include "varrow-blobs/store/fs/store.h"

namespace qiv_p2p_files::testing {

namespace asio = boost::asio;
namespace api = varrow_blobs::api;

Scratch::Scratch() {
  char pattern[] = "/tmp/qiv-files-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern must be a writable array.
  path_ = ::mkdtemp(pattern);
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void with_files(const std::filesystem::path& folder,
                std::function<asio::awaitable<void>(Files&)> body) {
  // The coroutine reaches its captures through the lambda object, which lives until run returns.
  support::async::testing::run([&]() -> asio::awaitable<void> {
    std::filesystem::create_directories(folder);
    auto options = store_options(folder);
    auto store = co_await varrow_blobs::store::fs::FsStore::load_with_opts(folder / "blobs.db",
                                                                           std::move(options));
    if (!store) {
      ADD_FAILURE() << store.error().to_string();
      co_return;
    }
    std::optional<Files> files(std::in_place, api::Store(*store));
    co_await body(*files);
    auto down = co_await files->store().call<std::monostate>(
        [](support::async::OneshotSender<std::monostate> tx) {
          return api::proto::Command(api::proto::ShutdownRequest{std::move(tx)});
        });
    EXPECT_TRUE(down.has_value());
    files.reset();
    // stopped() is called while the store is still held; the handles are then dropped before the
    // wait begins.
    auto stopped = store->stopped();
    { auto last = std::move(*store); }
    co_await std::move(stopped);
  }());
}

std::vector<std::uint8_t> content(std::uint64_t size, std::uint8_t seed) {
  // The seed adds at most 255, so the generator's start stays within 32 bits and never becomes
  // zero.
  return support::testing::xorshift_bytes<std::vector<std::uint8_t>>(size, 2463534242u + seed);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qiv_p2p_files::testing
