// Finishing imports and exporting to paths, against a real metadata
// database on its own thread.
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "varrow-blobs/store/fs/export_path.h"
#include "varrow-blobs/store/fs/finish_import.h"
#include "varrow-blobs/store/fs/meta/actor.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"
#include "varrow-blobs/store/fs/workers.h"

namespace varrow_blobs::store::fs {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace ep = api::proto::export_progress;
using export_path::ExportMode;
using import::ImportEntry;
using import::ImportSource;
using meta::DataLocation;
using meta::EntryState;
using meta::OutboardLocation;
using support::async::testing::run;
using testing::read_file;
using testing::write_file;

// Fixture with a store folder and a metadata actor running on its own thread. Tests reach the
// database through db_, drive each coroutine to its end with run, and then inspect the files and
// the entry. finish and exp wrap the two operations under test and collect what they hand out.
class StoreWithDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiving half goes to the actor and the sending half stays in db_, which is how the
    // tests send it commands.
    auto ch = support::async::channel<meta::Command>(meta::kCommandCapacity);
    auto actor = meta::Actor::create(store_.root() / "blobs.db", std::move(ch.second), std::move(store_.deletes), {},
                                     false, std::size_t{1} << 26);
    ASSERT_TRUE(actor) << actor.error().to_string();
    db_.emplace(std::move(ch.first));
    thread_ = meta::Actor::spawn(std::move(*actor));
  }
  // The order matters: dropping db_ gives up the sending side of the command channel, so that the
  // actor's thread can end. Joining first would wait for a thread that still expects commands.
  void TearDown() override {
    db_.reset();
    // SetUp may have stopped at its assertion before the thread was started, and joining such a
    // thread object throws.
    if (thread_.joinable()) thread_.join();
  }

  const options::Options& opts() const { return *store_.options; }
  const PathOptions& paths() const { return store_.options->path; }

  // An empty result stands for a missing entry; a failed query also returns empty but marks the
  // test as failed.
  std::optional<EntryState> get(const Hash& h) {
    auto r = run(db_->get(h));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  void set(const Hash& h, EntryState e) { EXPECT_TRUE(run(db_->set(h, std::move(e)))); }

  // Stages `data` the way an import does and finishes it.
  support::Status finish(const testing::Blob& b, bool in_temp_file, std::optional<bao_file::CompleteStorage>* out = nullptr) {
    // The progress items are not examined. The receiver stays in ch until this function returns,
    // so the channel remains open while the outboard is computed.
    auto ch = support::async::channel<import::AddProgressItem>(4096);
    auto& tx = ch.first;
    ImportSource src = ImportSource(import::MemorySource{support::SharedBytes::copy_of(b.data)});
    if (in_temp_file) {
      import::TempPath p(paths().temp_file_name());
      write_file(p.path(), b.data);
      // Opened while p still holds the path; the next statement moves both the path and the handle
      // into the source.
      auto f = p.open_read();
      EXPECT_TRUE(f);
      src = ImportSource(import::TempFileSource{std::move(p), std::move(*f), b.data.size()});
    }
    auto entry = import::compute_outboard(std::move(src), BlobFormat::Raw, import::Scope::global(), opts(), tx);
    if (!entry) return std::unexpected(std::move(entry).error());
    // The callback keeps `out` as a plain pointer. That holds because run returns after the
    // operation has ended, while the caller's optional is still alive.
    FinishContext ctx{store_.options, *db_, store_.protect,
                      [out](bao_file::CompleteStorage c) {
                        if (out) out->emplace(std::move(c));
                      },
                      workers_.executor()};
    return run(finish_import_impl(std::move(ctx), std::move(*entry)));
  }

  // What came over the stream, in order. error() and kind() look at the last item alone, since a
  // failure is sent last; both give an empty value when the export did not end in an error.
  struct Export {
    std::vector<export_path::ExportProgressItem> items;
    std::string error() const {
      if (items.empty()) return "";
      auto* e = std::get_if<ep::Error>(&items.back());
      return e ? e->error.message() : "";
    }
    std::optional<support::IoKind> kind() const {
      return items.empty() || !std::holds_alternative<ep::Error>(items.back())
                 ? std::nullopt
                 : support::io_kind(std::get<ep::Error>(items.back()).error);
    }
    // "size 3145728", "copy 0", "done", "error"
    std::vector<std::string> names() const {
      std::vector<std::string> out;
      for (const auto& i : items) {
        if (auto* s = std::get_if<ep::Size>(&i)) out.push_back(fmt::format("size {}", s->size));
        if (auto* c = std::get_if<ep::CopyProgress>(&i)) out.push_back(fmt::format("copy {}", c->offset));
        if (std::holds_alternative<ep::Done>(i)) out.push_back("done");
        if (std::holds_alternative<ep::Error>(i)) out.push_back("error");
      }
      return out;
    }
  };
  // The channel is read after the export has finished, so what is sent has to fit its 64 slots.
  // The longest sequence listed in these tests is five items: a size, three offsets and a done.
  Export exp(const Hash& h, ExportMode mode, fsys::path target) {
    auto ch = support::async::channel<export_path::ExportProgressItem>(64);
    run(export_path::export_path(opts(), *db_, workers_.executor(), {h, mode, std::move(target)},
                                 std::move(ch.first)));
    Export out;
    while (auto item = ch.second.try_recv()) out.items.push_back(std::move(*item));
    return out;
  }

  // Declared first and so destroyed last, after the workers, the thread object and the database
  // handle.
  testing::TempStore store_;
  std::optional<meta::Db> db_;
  std::thread thread_;
  Workers workers_{1};
};

// At 16384 bytes the data is kept in the entry and the outboard is empty, so neither needs a file.
// The next test starts one byte higher.
TEST_F(StoreWithDb, SmallImportIsInlineWithoutFiles) {
  const auto b = testing::make_blob(16384);
  std::optional<bao_file::CompleteStorage> c;
  ASSERT_TRUE(finish(b, false, &c));
  auto e = get(b.hash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, DataLocation::inline_data(support::SharedBytes::copy_of(b.data)));
  EXPECT_EQ(e->outboard, OutboardLocation::not_needed());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 16384u);
  EXPECT_TRUE(fsys::is_empty(paths().data_path));
}

// The sizes sit at two boundaries. 16385 is one byte above the blob that needed no outboard.
// 4210688 is 257 * 16384 and still has its outboard inline, while one byte more moves the outboard
// to a file of its own.
TEST_F(StoreWithDb, LargerImportsMoveTempFilesIntoPlace) {
  struct Case {
    std::uint64_t size;
    OutboardLocation::Kind outboard;
  };
  for (const Case& k : {Case{16385, OutboardLocation::Kind::Inline}, Case{4210688, OutboardLocation::Kind::Inline},
                        Case{4210689, OutboardLocation::Kind::Owned}}) {
    SCOPED_TRACE(k.size);
    const auto b = testing::make_blob(k.size, static_cast<std::uint8_t>(k.size));
    std::optional<bao_file::CompleteStorage> c;
    ASSERT_TRUE(finish(b, true, &c));
    auto e = get(b.hash());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, DataLocation::owned(k.size));
    EXPECT_EQ(e->outboard.kind, k.outboard);
    EXPECT_EQ(read_file(paths().data_file(b.hash())), b.data);
    if (k.outboard == OutboardLocation::Kind::Owned) {
      EXPECT_EQ(read_file(paths().outboard_file(b.hash())), b.ob.outboard);
    } else {
      EXPECT_TRUE(std::ranges::equal(e->outboard.payload.span(), b.ob.outboard));
      EXPECT_FALSE(fsys::exists(paths().outboard_file(b.hash())));
    }
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::holds_alternative<bao_file::FileAndSize>(c->data));
    // The renames took the data, and the outboard where it had a file, out of the temporary
    // folder, so nothing may remain there.
    EXPECT_TRUE(fsys::is_empty(paths().temp_path));
  }
}

// An external file is recorded by its path and stays where it is: the entry names it, and the
// store's data folder gets no copy.
TEST_F(StoreWithDb, ExternalImportRecordsThePath) {
  const auto b = testing::make_blob(50000);
  const auto outside = store_.root() / "outside.bin";
  write_file(outside, b.data);
  auto f = File::open_read(outside);
  ASSERT_TRUE(f);
  auto ch = support::async::channel<import::AddProgressItem>(64);
  auto& tx = ch.first;
  auto entry = import::compute_outboard(ImportSource(import::ExternalSource{outside, std::move(*f), b.data.size()}),
                                        BlobFormat::Raw, import::Scope::global(), opts(), tx);
  ASSERT_TRUE(entry);
  // The empty callback is allowed, because finish_import_impl tests it before the call.
  ASSERT_TRUE(
      run(finish_import_impl({store_.options, *db_, store_.protect, {}, workers_.executor()}, std::move(*entry))));
  auto e = get(b.hash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, DataLocation::external({outside.string()}, 50000));
  EXPECT_FALSE(fsys::exists(paths().data_file(b.hash())));
  EXPECT_TRUE(fsys::exists(outside));
}

// Without the data folder the rename has no destination directory and gives ENOENT. The import
// returns before the entry update, so the hash stays unknown, and the temporary file must be gone
// as well.
TEST_F(StoreWithDb, FailedMoveFailsTheImportAndLeavesNoTempFiles) {
  const auto b = testing::make_blob(100000);
  fsys::remove_all(paths().data_path);
  auto r = finish(b, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(os_errno(r.error()), ENOENT);
  EXPECT_TRUE(fsys::is_empty(paths().temp_path));
  EXPECT_FALSE(get(b.hash()));
}

// A move that fails over whatever holds the owned place (a partial blob's
// data file, here) must not leave that in the blob's name as complete.
TEST_F(StoreWithDb, AMoveThatFailsOverAnOccupiedPlaceFailsTheImport) {
  const auto b = testing::make_blob(100000, 31);
  // The place is a folder: no rename can replace it.
  fsys::create_directories(paths().data_file(b.hash()));
  // The failed rename has to end the import there. Going on would record an entry whose owned
  // place does not hold the imported data.
  auto r = finish(b, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(get(b.hash()));
  EXPECT_TRUE(fsys::is_empty(paths().temp_path));
  fsys::remove(paths().data_file(b.hash()));

  // The temporary folder on another device than the data: the rename fails
  // with a partial blob's data file in place.
  const fsys::path other = "/dev/shm";
  struct stat a {}, d {};
  // A rename gives EXDEV between file systems, so this half needs two devices; with one, the test
  // ends after the first half.
  if (::stat(other.c_str(), &a) != 0 || ::stat(paths().data_path.c_str(), &d) != 0 || a.st_dev == d.st_dev) return;
  const auto temp = other / fmt::format("h15-temp-{}", b.hash().to_hex().substr(0, 12));
  fsys::create_directories(temp);
  store_.options->path.temp_path = temp;
  set(b.hash(), EntryState::partial(b.data.size()));
  // The partial file has the full 100000 bytes, 16384 from the blob and zeros after them, so its
  // length alone does not tell it from a complete one.
  std::vector<std::uint8_t> partial(b.data.begin(), b.data.begin() + 16384);
  partial.resize(b.data.size(), 0);
  write_file(paths().data_file(b.hash()), partial);
  auto across = finish(b, true);
  ASSERT_FALSE(across);
  EXPECT_EQ(os_errno(across.error()), EXDEV);
  // The entry must still say partial and the file must keep its bytes: the failed import may
  // neither promote the old data nor damage it.
  EXPECT_EQ(get(b.hash()), EntryState::partial(b.data.size()));
  EXPECT_EQ(read_file(paths().data_file(b.hash())), partial);
  EXPECT_TRUE(fsys::is_empty(temp));
  fsys::remove_all(temp);
}

TEST_F(StoreWithDb, ExportRefusals) {
  const auto b = testing::make_blob(100);
  auto rel = exp(b.hash(), ExportMode::Copy, "rel/target");
  EXPECT_EQ(rel.names(), std::vector<std::string>{"error"});
  EXPECT_EQ(rel.error(), "path is not absolute");
  // The path is refused before any folder is made for it.
  EXPECT_FALSE(fsys::exists("rel"));

  const auto deep = store_.root() / "x" / "y" / "t";
  auto missing = exp(b.hash(), ExportMode::Copy, deep);
  EXPECT_EQ(missing.error(), "no entry found");
  EXPECT_EQ(missing.kind(), support::IoKind::NotFound);
  // The parent folders are made before the entry is looked up, so they exist although this export
  // failed.
  EXPECT_TRUE(fsys::is_directory(store_.root() / "x" / "y"));

  set(b.hash(), EntryState::partial(100));
  auto partial = exp(b.hash(), ExportMode::Copy, store_.root() / "p");
  // No size item comes before the error: a partial entry is refused before anything is announced.
  EXPECT_EQ(partial.names(), std::vector<std::string>{"error"});
  EXPECT_EQ(partial.error(), "cannot export partial entry");
}

// Inline data has no file to hand over, so even the reference mode just writes the bytes to the
// target. The entry gains no external path, and no copy offsets are sent.
TEST_F(StoreWithDb, ExportInlineLeavesTheEntry) {
  const auto b = testing::make_blob(1000);
  ASSERT_TRUE(finish(b, false));
  const auto before = get(b.hash());
  const auto target = store_.root() / "out" / "inline.bin";
  auto r = exp(b.hash(), ExportMode::TryReference, target);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"size 1000", "done"}));
  EXPECT_EQ(read_file(target), b.data);
  EXPECT_EQ(get(b.hash()), before);
}

TEST_F(StoreWithDb, ExportCopyOfOwnedData) {
  const std::uint64_t size = 3 << 20;
  const auto b = testing::make_blob(size);
  ASSERT_TRUE(finish(b, true));
  const auto before = get(b.hash());
  const auto target = store_.root() / "copy.bin";
  // An existing, longer target is replaced.
  write_file(target, std::vector<std::uint8_t>(size + 500, 7));
  auto r = exp(b.hash(), ExportMode::Copy, target);
  // 3 << 20 is 3145728 bytes, which makes three blocks of 1048576. Each item carries the offset
  // where its block starts, so the end offset does not appear.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"size 3145728", "copy 0", "copy 1048576", "copy 2097152", "done"}));
  EXPECT_EQ(read_file(target), b.data);
  EXPECT_EQ(get(b.hash()), before);
  EXPECT_TRUE(fsys::exists(paths().data_file(b.hash())));

  // A fresh target may be a clone; either way the bytes are the blob's.
  const auto fresh = store_.root() / "fresh.bin";
  auto f = exp(b.hash(), ExportMode::Copy, fresh);
  // Just the last item is checked, because the offsets between size and done depend on whether a
  // clone was made.
  ASSERT_EQ(f.names().back(), "done");
  EXPECT_EQ(read_file(fresh), b.data);
}

// On one file system the hand-over is a rename: no copy offsets are sent, the store's own file is
// gone afterwards, and the entry names the target instead. The outboard stays in the entry.
TEST_F(StoreWithDb, ExportReferenceMovesOwnedData) {
  const auto b = testing::make_blob(100000);
  ASSERT_TRUE(finish(b, true));
  const auto target = store_.root() / "moved.bin";
  write_file(target, std::vector<std::uint8_t>{1, 2, 3});  // replaced by the rename
  auto r = exp(b.hash(), ExportMode::TryReference, target);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"size 100000", "done"}));
  EXPECT_EQ(read_file(target), b.data);
  EXPECT_FALSE(fsys::exists(paths().data_file(b.hash())));
  auto e = get(b.hash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, DataLocation::external({target.string()}, 100000));
  EXPECT_EQ(e->outboard.kind, OutboardLocation::Kind::Inline);
}

// Across devices the rename cannot work: the data is copied and stays.
TEST_F(StoreWithDb, ExportReferenceAcrossDevicesCopies) {
  const fsys::path other = "/dev/shm";
  struct stat a{}, b_st{};
  if (::stat(other.c_str(), &a) != 0 || ::stat(paths().data_path.c_str(), &b_st) != 0 || a.st_dev == b_st.st_dev) {
    GTEST_SKIP() << "no second file system at " << other;
  }
  // The size is 2 * 1048576 + 100 = 2097252 bytes, so the last block starts at 2097152 and holds
  // 100 bytes.
  const auto b = testing::make_blob((2 << 20) + 100);
  ASSERT_TRUE(finish(b, true));
  const auto target = other / fmt::format("h15-export-{}", b.hash().to_hex());
  auto r = exp(b.hash(), ExportMode::TryReference, target);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"size 2097252", "copy 0", "copy 1048576", "copy 2097152", "done"}));
  EXPECT_EQ(read_file(target), b.data);
  EXPECT_EQ(read_file(paths().data_file(b.hash())), b.data);
  // The entry names the copy as external data even though the store's own file is still there.
  EXPECT_EQ(get(b.hash())->data, DataLocation::external({target.string()}, b.data.size()));
  fsys::remove(target);
}

TEST_F(StoreWithDb, ExportReferenceAddsExternalPathsSortedAndCapped) {
  const auto b = testing::make_blob(20000);
  const auto dir = store_.root();
  std::vector<std::string> eight;
  // Eight paths fill the list up to kMaxExternalPaths, so the export to z makes a ninth. After
  // sorting, the list is cut back to eight and z drops out, although its file was written.
  for (int i = 0; i < 8; ++i) {
    eight.push_back((dir / fmt::format("a{}", i)).string());
    write_file(eight.back(), b.data);
  }
  set(b.hash(), EntryState::complete(DataLocation::external(eight, 20000),
                                     OutboardLocation::inline_outboard(support::SharedBytes::copy_of(b.ob.outboard))));
  const auto late = dir / "z";
  auto r = exp(b.hash(), ExportMode::TryReference, late);
  ASSERT_EQ(r.names().back(), "done");
  EXPECT_EQ(read_file(late), b.data);
  EXPECT_EQ(get(b.hash())->data.paths, eight);  // z sorts after all eight

  // Recorded out of order, and the next target is already one of the two: the result must be
  // sorted and name a1 once.
  std::vector<std::string> two{eight[3], eight[1]};
  set(b.hash(), EntryState::complete(DataLocation::external(two, 20000), OutboardLocation::not_needed()));
  auto again = exp(b.hash(), ExportMode::TryReference, eight[1]);
  ASSERT_EQ(again.names().back(), "done") << again.error();
  EXPECT_EQ(get(b.hash())->data.paths, (std::vector<std::string>{eight[1], eight[3]}));
}

TEST_F(StoreWithDb, ExportOfShortOwnedFileIsUnexpectedEof) {
  const auto b = testing::make_blob(2 << 20);
  ASSERT_TRUE(finish(b, true));
  // The entry still says 2097152 bytes while the file now has 1048586. The first block can be read
  // whole, but the second finds 10 bytes, which must surface as an unexpected end of file after
  // the size was sent.
  fsys::resize_file(paths().data_file(b.hash()), (1 << 20) + 10);
  auto r = exp(b.hash(), ExportMode::Copy, store_.root() / "short.bin");
  ASSERT_FALSE(r.names().empty());
  EXPECT_EQ(r.names().front(), "size 2097152");
  EXPECT_EQ(r.names().back(), "error");
  EXPECT_EQ(r.kind(), support::IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace varrow_blobs::store::fs
