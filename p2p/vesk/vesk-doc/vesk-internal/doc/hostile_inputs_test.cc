// Crafted imports: each is refused with the document exactly as it was, or
// taken in with a document that writes its own snapshots, loads them back
// equal and agrees with a replica that got the same history another way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {
namespace {

using testing::HostileBytes;
using testing::hostile_inputs;
using testing::snapshot_bytes;

// A document with some history of its own.
VeskDoc note_doc() {
  VeskDoc doc;
  doc.start_auto_commit();
  EXPECT_TRUE(try_get_text(doc, "text")->insert(0, "kept text", PosType::Unicode));
  doc.commit_then_renew();
  return doc;
}

TEST(HostileImport, EachInputIsRefusedOrWritesBackAndLoads) {
  for (const auto& input : hostile_inputs()) {
    SCOPED_TRACE(input.name);
    VeskDoc doc = input.new_note ? VeskDoc() : note_doc();
    const HostileBytes before = snapshot_bytes(doc);
    const VersionVector vv = doc.oplog_vv();
    auto r = doc.import_with_history_mode(input.bytes, InternalString(), 0);
    if (input.refused) {
      EXPECT_FALSE(r) << "accepted";
      if (r) continue;
      EXPECT_NE(r.error().message().find(input.why), std::string::npos) << r.error().message();
      EXPECT_EQ(doc.oplog_vv(), vv);
      EXPECT_EQ(snapshot_bytes(doc), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    testing::expect_snapshots_load_back(doc);
    ASSERT_FALSE(HasFatalFailure());
    // A shallow history's updates need the history before its root, which
    // no replica that starts empty has; its snapshots above stand for them.
    const bool shallow = [&] {
      auto log = doc.inner()->oplog.lock();
      return !(*log)->dag().shallow_start_frontiers().empty();
    }();
    if (shallow) continue;
    // What was taken is what its history gives.
    VeskDoc replayed;
    testing::sync(doc, replayed);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(testing::digest_of(replayed), testing::digest_of(doc));
    if (!input.new_note) {
      EXPECT_EQ(try_get_text(doc, "text")->to_string(), "kept text");
    }
  }
}

// A text of four million characters: what LZ4 keeps in a few kilobytes
// an honest note may hold, and it loads within the budget of its bytes.
HostileBytes long_text_snapshot() {
  VeskDoc doc;
  doc.start_auto_commit();
  EXPECT_TRUE(try_get_text(doc, "text")->insert(0, std::string(4'000'000, 'a'), PosType::Unicode));
  doc.commit_then_renew();
  return *doc.export_(ExportMode::snapshot());
}

TEST(HostileImport, AHighlyCompressibleSnapshotStillLoads) {
  const HostileBytes blob = long_text_snapshot();
  EXPECT_LT(blob.size(), 64u * 1024);
  auto doc = VeskDoc::from_snapshot(blob);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(try_get_text(*doc, "text")->len_unicode(), 4'000'000u);
}

#ifndef __SANITIZE_ADDRESS__
// Past the budgets, an allocation that fails refuses the import and leaves
// the document as it was. The test runs in a process of its own (its heap
// holds nothing freed that the import could take again), which reads the
// long text's snapshot from a file and caps its address space a little
// above what it holds, so that decoding the text cannot be done.
void import_under_a_cap(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const HostileBytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (blob.empty()) ::_exit(2);
  VeskDoc doc = note_doc();
  const HostileBytes before = snapshot_bytes(doc);
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{4} << 20);
  // The soft limit alone, so that the check after can lift it again.
  rlimit held{};
  if (::getrlimit(RLIMIT_AS, &held) != 0) ::_exit(3);
  const rlimit r{std::min<rlim_t>(cap, held.rlim_cur), held.rlim_max};
  if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
  if (VeskDoc::from_snapshot(blob)) ::_exit(4);
  if (doc.import_with_history_mode(blob, InternalString(), 0)) ::_exit(5);
  if (::setrlimit(RLIMIT_AS, &held) != 0) ::_exit(6);
  if (snapshot_bytes(doc) != before) ::_exit(7);
  ::_exit(0);
}

TEST(HostileImport, AnAllocationThatFailsRefusesTheImport) {
  // Written by the test, named to the process the check runs in (which
  // runs this test again up to the check) by the environment it inherits.
  constexpr const char* kNamed = "VESK_LONG_TEXT_SNAPSHOT";
  if (!std::getenv(kNamed)) {
    const auto named = std::filesystem::temp_directory_path() / ("vesk-long-text-" + std::to_string(::getpid()));
    ::setenv(kNamed, named.c_str(), 1);
  }
  const std::filesystem::path file = std::getenv(kNamed);
  if (!std::filesystem::exists(file)) {
    const HostileBytes blob = long_text_snapshot();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                static_cast<std::streamsize>(blob.size()));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(import_under_a_cap(file), ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  std::filesystem::remove(file, ec);
}
#endif

}  // namespace
}  // namespace vesk_internal
