// Sharing files and folders from disk, and saving collections back into a
// folder under free names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/testing/files_fixture.h"
#include "support/async/testing/run.h"

namespace qiv_p2p_files {
namespace {

namespace fs = std::filesystem;
using testing::content;
using testing::read_file;
using testing::Scratch;
using testing::with_files;
using testing::write_file;

// Keeps the order of the entries, so comparing the result with a list also checks how they are
// sorted.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Follows the whole path of a share: `add` gives a value with its name, counts and collection,
// `finish` turns that into a JSON record, and the record's hash is what `list` takes.
TEST(Add, AFileIsOneEntryNamedByItsName) {
  Scratch dir;
  const auto data = content(70000);
  write_file(dir.path() / "notes.txt", data);
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto added = co_await files.add((dir.path() / "notes.txt").string());
    // The body is a coroutine, where the plain ASSERT macros can't be used because they contain a
    // `return`. The CO_ forms end the body early, so the lines after them may dereference the
    // result.
    CO_ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->name, "notes.txt");
    EXPECT_EQ(added->files, 1u);
    EXPECT_EQ(added->size, data.size());
    // `finish` takes the share by move, so its fields are checked before this call and not used
    // after it.
    auto record = co_await files.finish(std::move(*added));
    CO_ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("name", ""), "notes.txt");
    EXPECT_EQ(record->value("size", 0u), data.size());
    const Hash hash = Hash::from_str(record->value("hash", "")).value();
    auto entries = co_await files.list(hash);
    CO_ASSERT_TRUE(entries.has_value());
    CO_ASSERT_TRUE(entries->size() == 1u);
    EXPECT_EQ(entries->front().first, "notes.txt");
    // An entry's hash is that of the file's bytes alone; the name is held beside it in the
    // collection.
    EXPECT_EQ(entries->front().second, Hash::of(data));

    // The same file again is the same collection.
    auto twice = co_await files.add((dir.path() / "notes.txt").string());
    CO_ASSERT_TRUE(twice.has_value());
    // The second share is not finished: its collection already has a hash, and equal names and
    // bytes must give an equal one.
    EXPECT_EQ(twice->collection.hash(), hash);
  });
}

// The names are written out of order to show that the result is sorted. "d.jpg" is not hidden
// itself but lies in a hidden folder, which must keep it out too.
TEST(Add, AFolderGivesItsRegularFilesSortedWithoutHiddenNamesOrLinks) {
  Scratch dir;
  const fs::path photos = dir.path() / "Photos";
  write_file(photos / "b.jpg", text_bytes("b"));
  write_file(photos / "a.jpg", text_bytes("aa"));
  write_file(photos / ".hidden", text_bytes("no"));
  write_file(photos / "sub" / "c.jpg", text_bytes("ccc"));
  write_file(photos / ".cache" / "d.jpg", text_bytes("no"));
  // The link points to a file that is shared anyway, so following it would show as a fourth entry
  // and two more bytes.
  fs::create_symlink(photos / "a.jpg", photos / "link.jpg");
  // Entry names start with the shared folder's own name and use "/" between the levels.
  const std::vector<std::string> want = {"Photos/a.jpg", "Photos/b.jpg", "Photos/sub/c.jpg"};
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto added = co_await files.add(photos.string());
    CO_ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->name, "Photos");
    EXPECT_EQ(added->files, 3u);
    // 2 bytes of "aa", 1 of "b" and 3 of "ccc" make 6; the skipped files don't count.
    EXPECT_EQ(added->size, 6u);
    auto record = co_await files.finish(std::move(*added));
    CO_ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("files", 0), 3);
    auto entries = co_await files.list(Hash::from_str(record->value("hash", "")).value());
    CO_ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(names_of(*entries), want);
  });
}

TEST(Add, RefusesWhatIsNotAFileOrAFolderWithFiles) {
  Scratch dir;
  // The folder is not empty on disk: it holds a hidden file and a link, and neither counts as a
  // file to share.
  write_file(dir.path() / "quiet" / ".only-hidden", text_bytes("x"));
  fs::create_symlink("/etc/hostname", dir.path() / "quiet" / "a-link");
  // The expected message quotes this path. It is resolved beforehand, so a link somewhere above
  // the temporary folder can't make the two texts differ.
  const std::string quiet = fs::canonical(dir.path() / "quiet").string();
  // Left unresolved, because `canonical` fails for a path that doesn't exist.
  const std::string gone = (dir.path() / "gone").string();
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto empty = co_await files.add(quiet);
    CO_ASSERT_TRUE(!empty.has_value());
    EXPECT_EQ(empty.error().to_string(), quiet + " has no files");

    auto root = co_await files.add("/");
    CO_ASSERT_TRUE(!root.has_value());
    EXPECT_EQ(root.error().to_string(), "not a file or a folder");

    auto missing = co_await files.add(gone);
    CO_ASSERT_TRUE(!missing.has_value());
    EXPECT_EQ(missing.error().message(), "no file or folder " + gone);

    // The three refusals must leave no record behind.
    auto all = co_await files.all();
    CO_ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
  });
}

TEST(Export, AFileIsSavedUnderTheFirstFreeName) {
  Scratch dir;
  const fs::path downloads = dir.path() / "Downloads";
  // These take the first two candidates, so the export has to go on to "report (2).pdf".
  write_file(downloads / "report.pdf", text_bytes("older"));
  write_file(downloads / "report (1).pdf", text_bytes("older too"));
  const auto data = content(40000, 3);
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    // `add_bytes` gives a finished record straight away, with no `finish` call in between.
    auto record = co_await files.add_bytes(data, "report.pdf");
    CO_ASSERT_TRUE(record.has_value());
    const Hash hash = Hash::from_str(record->value("hash", "")).value();
    auto saved = co_await files.export_(hash, downloads);
    CO_ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, downloads / "report (2).pdf");
    EXPECT_EQ(read_file(*saved), data);
    // The older file must keep its bytes; a right path for the new file alone wouldn't prove that.
    EXPECT_EQ(read_file(downloads / "report.pdf"), text_bytes("older"));
  });
}

TEST(Export, AFolderIsSavedBelowAFreeFolderNameWithItsSubFolders) {
  Scratch dir;
  const fs::path photos = dir.path() / "Photos";
  write_file(photos / "a.jpg", content(20000, 1));
  write_file(photos / "sub" / "deeper" / "c.jpg", text_bytes("c"));
  const fs::path downloads = dir.path() / "Downloads";
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto added = co_await files.add(photos.string());
    CO_ASSERT_TRUE(added.has_value());
    auto record = co_await files.finish(std::move(*added));
    CO_ASSERT_TRUE(record.has_value());
    const Hash hash = Hash::from_str(record->value("hash", "")).value();
    // One collection is exported twice: the first export must neither use it up nor be overwritten
    // by the second.
    auto first = co_await files.export_(hash, downloads);
    auto second = co_await files.export_(hash, downloads);
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, downloads / "Photos");
    // Only the top folder gets the number. The files below it keep their names, as the loop below
    // checks in both copies.
    EXPECT_EQ(*second, downloads / "Photos (1)");
    std::vector<fs::path> saved;
    saved.push_back(*first);
    saved.push_back(*second);
    for (const auto& at : saved) {
      EXPECT_EQ(read_file(at / "a.jpg"), content(20000, 1));
      EXPECT_EQ(read_file(at / "sub" / "deeper" / "c.jpg"), text_bytes("c"));
    }
  });
  // The part folders they were written in are gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Photos", "Photos (1)"}));
}

TEST(Export, RefusesNamesThatCouldReachOutsideTheFolder) {
  Scratch dir;
  // Two levels below the scratch folder, so that a name climbing one or two steps up would land at
  // one of the places checked at the end, still inside the scratch folder.
  const fs::path downloads = dir.path() / "in" / "Downloads";
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto one = co_await files.add_bytes(text_bytes("x"), "x");
    CO_ASSERT_TRUE(one.has_value());
    auto listed = co_await files.list(Hash::from_str(one->value("hash", "")).value());
    CO_ASSERT_TRUE(listed.has_value());
    // The bad entries point to a blob that is really stored, so a refusal comes from the name and
    // not from missing data.
    const Hash blob = listed->front().second;

    std::vector<Entry> bad_first;
    bad_first.emplace_back("../escape", blob);
    // `finish` is expected to accept all three collections as they are given; the names are judged
    // when `export_` is about to turn them into paths.
    auto first = co_await files.finish("x", std::move(bad_first), 1, 1);
    std::vector<Entry> bad_later;
    // A good entry stands before the bad one, so the refusal concerns a collection that is partly
    // fine, and the good file must not be left behind either.
    bad_later.emplace_back("box/fine", blob);
    bad_later.emplace_back("box/../../escape", blob);
    auto later = co_await files.finish("box", std::move(bad_later), 2, 2);
    std::vector<Entry> none;
    auto empty = co_await files.finish("none", std::move(none), 0, 0);
    CO_ASSERT_TRUE(first && later && empty);

    auto refused =
        co_await files.export_(Hash::from_str(first->value("hash", "")).value(), downloads);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "a name that isn't safe");
    auto cut = co_await files.export_(Hash::from_str(later->value("hash", "")).value(), downloads);
    CO_ASSERT_TRUE(!cut.has_value());
    // Here the message quotes the whole entry name, unlike the one above for a collection whose
    // first name is bad.
    EXPECT_EQ(cut.error().to_string(), "a name that isn't safe: \"box/../../escape\"");
    auto nothing =
        co_await files.export_(Hash::from_str(empty->value("hash", "")).value(), downloads);
    CO_ASSERT_TRUE(!nothing.has_value());
    // A collection without entries can be stored, but there is nothing to save from it, so the
    // export is an error and not an empty folder.
    EXPECT_EQ(nothing.error().to_string(), "an empty collection");
  });
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "in" / "escape"));
  // What came before the refused entry went with its part folder: nothing
  // partial is left, under the final name or any other.
  EXPECT_TRUE(fs::is_empty(downloads));
}

// Names that differ only in bytes that aren't UTF-8 come out as one text:
// a share keeps one of them and tells the other, and a collection that
// holds one name twice (as an older share could) is saved with every file,
// the later beside the earlier.
TEST(AddExport, NamesThatAreOneTextAreNeitherLostNorWrittenOverEachOther) {
  Scratch dir;
  const fs::path odd = dir.path() / "Odd";
  // Two different names on disk, but FE and FF are both invalid in UTF-8 and each becomes U+FFFD,
  // so the two names turn into the same text.
  write_file(odd / "a\xfe.txt", text_bytes("one"));
  write_file(odd / "a\xff.txt", text_bytes("two"));
  write_file(odd / "b.txt", text_bytes("three"));
  const fs::path downloads = dir.path() / "Downloads";
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto added = co_await files.add(odd.string());
    CO_ASSERT_TRUE(added.has_value());
    // Of three files two are shared: one of the pair and "b.txt". The other is named in
    // `not_kept`, in its repaired spelling and with the reason.
    EXPECT_EQ(added->files, 2u);
    EXPECT_EQ(added->not_kept, (std::vector<std::string>{"Odd/a\uFFFD.txt (a name that isn't UTF-8)"}));
    auto record = co_await files.finish(std::move(*added));
    CO_ASSERT_TRUE(record.has_value());
    // The notice has to survive `finish`, so that whoever reads only the record learns of the file
    // left out.
    EXPECT_EQ((*record)["not_kept"], nlohmann::json::array({"Odd/a\uFFFD.txt (a name that isn't UTF-8)"}));
    auto entries = co_await files.list(Hash::from_str(record->value("hash", "")).value());
    CO_ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"Odd/a\uFFFD.txt", "Odd/b.txt"}));

    // The same name twice, as an older share made it.
    const auto one = Hash::of(text_bytes("one"));
    const auto two = Hash::of(text_bytes("two"));
    std::vector<Entry> twice;
    twice.emplace_back("Odd/a\uFFFD.txt", (*entries)[0].second);
    // "two" was the file left out above, so its bytes are stored here on their own. The doubled
    // collection refers to them by hash, and the export needs the content.
    auto extra = co_await files.add_bytes(text_bytes("two"), "two");
    CO_ASSERT_TRUE(extra.has_value());
    twice.emplace_back("Odd/a\uFFFD.txt", two);
    twice.emplace_back("Odd/b.txt", (*entries)[1].second);
    // Confirms which of the pair was kept, as the content checks after the export depend on it.
    EXPECT_EQ((*entries)[0].second, one);
    // The last two arguments are the total size and the number of files: 3 + 3 + 5 bytes in 3
    // entries.
    auto doubled = co_await files.finish("Odd", std::move(twice), 11, 3);
    CO_ASSERT_TRUE(doubled.has_value());
    auto saved = co_await files.export_(Hash::from_str(doubled->value("hash", "")).value(), downloads);
    CO_ASSERT_TRUE(saved.has_value());
    // The entry that comes first in the collection gets the plain name. The second finds it taken
    // and is numbered inside the saved folder, so both contents can be read back.
    EXPECT_EQ(read_file(*saved / "a\uFFFD.txt"), text_bytes("one"));
    EXPECT_EQ(read_file(*saved / "a\uFFFD (1).txt"), text_bytes("two"));
    EXPECT_EQ(read_file(*saved / "b.txt"), text_bytes("three"));
  });
}

}  // namespace
}  // namespace qiv_p2p_files
