// What the store reports done survives a kill -9 right after the report, or
// in the middle of the work behind it: a child process (this very test
// program, running only StoreCrashChild) drives a store and kills itself
// with SIGKILL at the chosen moment; the test then reopens the store.
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/async/testing/run.h"
#include "varrow-blobs/store/fs/store.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

extern char** environ;

namespace varrow_blobs::store::fs {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace proto = api::proto;
namespace ap = api::proto::add_progress;
namespace ep = api::proto::export_progress;
using support::async::testing::run;

constexpr const char* kMode = "QIV_STORE_CRASH_MODE";
constexpr const char* kRoot = "QIV_STORE_CRASH_ROOT";
constexpr const char* kFile = "QIV_STORE_CRASH_FILE";
constexpr const char* kHash = "QIV_STORE_CRASH_HASH";

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

template <class T>
asio::awaitable<std::vector<T>> collect(proto::Rx<T> rx) {
  std::vector<T> out;
  while (auto r = co_await rx.recv()) out.push_back(std::move(*r));
  co_return out;
}

// Records a clean close of the database and waits for the store's thread
// to end.
asio::awaitable<void> close_cleanly(FsStore store) {
  auto [dtx, drx] = support::async::oneshot<std::monostate>();
  proto::Command shut = proto::ShutdownRequest{std::move(dtx)};
  (void)co_await store.send(std::move(shut));
  (void)co_await drx.recv();
  co_await testing::drop_last_handle(std::move(store));
}

asio::awaitable<std::optional<Hash>> import_file(FsStore& store, const fsys::path& path) {
  auto [tx, rx] = support::async::channel<proto::AddProgressItem>(64);
  proto::Command cmd =
      proto::ImportPathRequest{path, proto::ImportMode::Copy, BlobFormat::Raw, proto::Scope::global(), std::move(tx)};
  (void)co_await store.send(std::move(cmd));
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return std::nullopt;
    if (auto* d = std::get_if<ap::Done>(&*item)) co_return d->tag.hash();
    if (std::holds_alternative<ap::Error>(*item)) co_return std::nullopt;
  }
}

// Kills the process as soon as `name` appears in `dir`.
void kill_when_named(const fsys::path& dir, const std::string& name) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) std::abort();
  std::thread([fd, name] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && name == ev->name) die();
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }).detach();
}

// The child's part. Does nothing unless a test below started it.
TEST(StoreCrashChild, DISABLED_Run) {
  const char* mode = std::getenv(kMode);
  if (!mode) GTEST_SKIP() << "run by the crash tests in a child process";
  const std::string m = mode;
  const fsys::path root = std::getenv(kRoot);
  const fsys::path file = std::getenv(kFile);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await FsStore::load(root);
    if (!store) std::abort();
    if (m == "import") {
      if (co_await import_file(*store, file)) die();  // the moment right after the report
    } else if (m == "tag") {
      auto hash = co_await import_file(*store, file);
      if (!hash) std::abort();
      auto [tx, rx] = support::async::oneshot<support::Status>();
      proto::Command cmd = proto::SetTagRequest{Tag("kept"), HashAndFormat::raw(*hash), std::move(tx)};
      (void)co_await store->send(std::move(cmd));
      auto r = co_await rx.recv();
      if (r && *r) die();
    } else if (m == "export") {
      // Killed at the moment the target appears, in the middle of the export.
      kill_when_named(file.parent_path(), file.filename().string());
      auto hash = Hash::from_str(std::getenv(kHash));
      if (!hash) std::abort();
      auto [tx, rx] = support::async::channel<proto::ExportProgressItem>(64);
      proto::Command cmd = proto::ExportPathRequest{*hash, proto::ExportMode::TryReference, file, std::move(tx)};
      (void)co_await store->send(std::move(cmd));
      (void)co_await collect(std::move(rx));
      die();
    }
    std::abort();
  }());
}

// Runs the child with `mode` and returns once SIGKILL has ended it.
void run_child(const std::string& mode, const fsys::path& root, const fsys::path& file, const std::string& hash = "") {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kMode) + "=" + mode);
  env_text.push_back(std::string(kRoot) + "=" + root.string());
  env_text.push_back(std::string(kFile) + "=" + file.string());
  env_text.push_back(std::string(kHash) + "=" + hash);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fsys::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreCrashChild.DISABLED_Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
}

class StoreCrash : public ::testing::Test {
 protected:
  fsys::path root() const { return dir_.root() / "files"; }

  // The store as the next run finds it, and what it serves.
  struct Found {
    meta::BlobStatus status;
    std::vector<std::uint8_t> data;
    std::optional<HashAndFormat> tag;
  };
  Found reopen(const Hash& hash) {
    Found out;
    run([&]() -> asio::awaitable<void> {
      auto store = co_await FsStore::load(root());
      CO_ASSERT_TRUE(store.has_value());
      auto [stx, srx] = support::async::oneshot<meta::BlobStatus>();
      proto::Command st = proto::BlobStatusRequest{hash, std::move(stx)};
      (void)co_await store->send(std::move(st));
      out.status = *co_await srx.recv();
      auto [rtx, rrx] = support::async::channel<proto::ExportRangesItem>(32);
      proto::Command ranges = proto::ExportRangesRequest{hash, support::RangeSet::all(), std::move(rtx)};
      (void)co_await store->send(std::move(ranges));
      for (auto& item : co_await collect(std::move(rrx))) {
        if (auto* d = std::get_if<proto::export_ranges::Data>(&item))
          out.data.insert(out.data.end(), d->data.begin(), d->data.end());
      }
      auto [ttx, trx] = support::async::channel<meta::ListTagsItem>(8);
      proto::Command tags = proto::ListTagsRequest{{}, std::move(ttx)};
      (void)co_await store->send(std::move(tags));
      for (auto& item : co_await collect(std::move(trx))) {
        if (auto* t = std::get_if<meta::TagInfo>(&item)) out.tag = HashAndFormat{t->hash, t->format};
      }
      co_await close_cleanly(std::move(*store));
    }());
    return out;
  }
  // Names in the store's data folder.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(root() / "data")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempStore dir_;
};

// Kill -9 right after the report: an import's Done, a tag's answer.
TEST_F(StoreCrash, WhatWasReportedDoneIsThereAfterAKill) {
  for (const std::string mode : {"import", "tag"}) {
    SCOPED_TRACE(mode);
    fsys::remove_all(root());
    const auto b = testing::make_blob((3 << 20) + 1000, 21);
    const auto source = dir_.root() / "source.bin";
    testing::write_file(source, b.data);
    run_child(mode, root(), source);
    const auto found = reopen(b.hash());
    EXPECT_EQ(found.status.kind, meta::BlobStatus::Kind::Complete);
    EXPECT_TRUE(found.data == b.data);
    // The data file, and no orphan beside it.
    EXPECT_EQ(data_files(), std::vector<std::string>{b.hash().to_hex() + ".data"});
    if (mode == "tag") {
      EXPECT_EQ(found.tag, HashAndFormat::raw(b.hash()));
    }
  }
}

// Kill -9 in the middle of a reference export, the moment the target
// appears: the entry names a place that holds the data, before and after.
TEST_F(StoreCrash, AReferenceExportKilledMidwayLosesNoData) {
  const auto b = testing::make_blob((1 << 20) + 5, 22);
  const auto source = dir_.root() / "source.bin";
  testing::write_file(source, b.data);
  run([&]() -> asio::awaitable<void> {
    auto store = co_await FsStore::load(root());
    CO_ASSERT_TRUE(store.has_value());
    CO_ASSERT_TRUE((co_await import_file(*store, source)) == b.hash());
    co_await close_cleanly(std::move(*store));
  }());
  const auto target = dir_.root() / "out" / "exported.bin";
  fsys::create_directories(target.parent_path());
  run_child("export", root(), target, b.hash().to_hex());
  const auto found = reopen(b.hash());
  EXPECT_EQ(found.status.kind, meta::BlobStatus::Kind::Complete);
  EXPECT_TRUE(found.data == b.data);
}

}  // namespace
}  // namespace varrow_blobs::store::fs
