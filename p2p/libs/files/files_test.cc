// The shared-files object over a real store: adding bytes, the tag that
// keeps and lists a collection, listing, reading and completeness.
#include "files/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "files/testing/files_fixture.h"
#include "support/async/testing/run.h"

namespace qiv_p2p_files {
namespace {

using nlohmann::json;
using testing::content;
using testing::Scratch;
using testing::with_files;

// Reads the collection's hash, the key that list, bytes and has take, back from a summary record.
// The parse is unwrapped without a check, so callers first make sure the add or finish succeeded.
Hash hash_of(const json& record) {
  return Hash::from_str(record.value("hash", "")).value();
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Files, AddedBytesAreStoredUnderACleanNameAndFoundByTheirHash) {
  struct Case {
    std::string suggested, stored;
  };
  // The stored name is the last component of what safe gives: "docs//report.pdf/" is cleaned to
  // "docs/report.pdf" and ends as "report.pdf". A refusal covers the whole name, so
  // "docs/.cache/x" is stored as "file" and not as "x".
  const std::vector<Case> cases = {
      {"docs/report.pdf", "report.pdf"},
      {"docs//report.pdf/", "report.pdf"},
      {"../report.pdf", "file"},
      {"/etc/report.pdf", "file"},
      {".report.pdf", "file"},
      {"docs/.cache/x", "file"},
      {"", "file"},
  };
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // Size and seed both change with the index, so the seven contents differ. Five cases end up
      // named "file"; with equal content they would be one collection under one tag, and the count
      // after the loop would fall short of seven.
      auto data = content(100 + i, static_cast<std::uint8_t>(i));
      auto record = co_await files.add_bytes(data, c.suggested);
      // The plain ASSERT macros leave by a `return` statement, which a coroutine may not contain,
      // so checks that must stop the body use CO_ASSERT_TRUE. EXPECT works unchanged.
      CO_ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->value("name", ""), c.stored) << c.suggested;
      EXPECT_EQ(record->value("files", 0), 1);
      EXPECT_EQ(record->value("size", 0u), data.size());
      const Hash hash = hash_of(*record);

      auto entries = co_await files.list(hash);
      CO_ASSERT_TRUE(entries.has_value());
      CO_ASSERT_TRUE(entries->size() == 1u);
      EXPECT_EQ((*entries)[0].first, c.stored);
      // The entry carries the hash of the raw content, while the record's hash names the
      // collection around it.
      EXPECT_EQ((*entries)[0].second, Hash::of(data));
      auto read = co_await files.bytes(hash, "");
      CO_ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->first, c.stored);
      EXPECT_EQ(std::vector<std::uint8_t>(read->second.begin(), read->second.end()), data);
      const bool complete = co_await files.has(hash);
      EXPECT_TRUE(complete);
    }
    auto all = co_await files.all();
    CO_ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), cases.size());
  });
}

TEST(Files, TheTagNamesTheCollectionAndKeepsOneEntryPerCollection) {
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    auto nothing = co_await files.all();
    CO_ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(*nothing, json::array());

    // The collection's hash covers names as well as content. The second add therefore arrives at
    // the same hash and sets the same tag again, while "b.txt" changes the names blob and so gives
    // a second collection.
    auto one = co_await files.add_bytes(text_bytes("same bytes"), "a.txt");
    auto again = co_await files.add_bytes(text_bytes("same bytes"), "a.txt");
    auto other = co_await files.add_bytes(text_bytes("same bytes"), "b.txt");
    CO_ASSERT_TRUE(one && again && other);
    EXPECT_EQ(one->value("hash", ""), again->value("hash", ""));
    EXPECT_NE(one->value("hash", ""), other->value("hash", ""));

    const auto tags = files.store().tags();
    auto request = varrow_blobs::api::tags::ListTagsRequest::prefix(std::string_view("qiv/"));
    auto stream = co_await tags.list_with_opts(std::move(request));
    CO_ASSERT_TRUE(stream.has_value());
    std::vector<std::string> names;
    // An empty result from next() ends the stream; a failure in the middle arrives as an item
    // holding an error, hence the two separate checks.
    while (true) {
      auto tag = co_await stream->next();
      if (!tag) break;
      CO_ASSERT_TRUE(tag->has_value());
      names.push_back(std::string((*tag)->name.bytes().begin(), (*tag)->name.bytes().end()));
      EXPECT_EQ((*tag)->format, varrow_blobs::BlobFormat::HashSeq);
    }
    std::vector<std::string> want;
    want.push_back(tag_name(hash_of(*one)));
    want.push_back(tag_name(hash_of(*other)));
    // Tags are listed in name order, and which of the two hashes is lower isn't known here, so the
    // expected names are sorted before comparing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);

    // Two collections, one content blob.
    auto a = co_await files.list(hash_of(*one));
    auto b = co_await files.list(hash_of(*other));
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(a->front().second, b->front().second);
  });
}

TEST(Files, EmptyBytesAreAFileOfSizeZero) {
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    std::vector<std::uint8_t> nothing;
    auto record = co_await files.add_bytes(std::move(nothing), "empty.txt");
    CO_ASSERT_TRUE(record.has_value());
    // The fallback 1 differs from the expected 0, so a record without "size" fails here instead of
    // passing by its default.
    EXPECT_EQ(record->value("size", 1), 0);
    EXPECT_EQ(record->value("files", 0), 1);
    const bool complete = co_await files.has(hash_of(*record));
    EXPECT_TRUE(complete);
    auto read = co_await files.bytes(hash_of(*record), "empty.txt");
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->second.empty());
  });
}

TEST(Files, ListingNamesAFolderCollectionByItsTopAndReadingPicksTheFirstMatch) {
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    // These two adds put the content blobs in the store, and their tags keep the blobs alive while
    // finish builds a collection from the bare hashes, as it requires of its caller.
    auto one = co_await files.add_bytes(text_bytes("one"), "one");
    auto two = co_await files.add_bytes(text_bytes("two"), "two");
    CO_ASSERT_TRUE(one && two);
    auto l1 = co_await files.list(hash_of(*one));
    auto l2 = co_await files.list(hash_of(*two));
    CO_ASSERT_TRUE(l1 && l2);
    const Hash h1 = l1->front().second;
    const Hash h2 = l2->front().second;
    std::vector<Entry> entries;
    entries.emplace_back("photos/a.jpg", h1);
    entries.emplace_back("photos/b.jpg", h2);
    // The name repeats with other content: h2 is "two" and h1 is "one", so reading "photos/b.jpg"
    // shows which of the two entries was picked.
    entries.emplace_back("photos/b.jpg", h1);
    auto record = co_await files.finish("photos", std::move(entries), 6, 3);
    CO_ASSERT_TRUE(record.has_value());
    const Hash folder = hash_of(*record);

    auto all = co_await files.all();
    CO_ASSERT_TRUE(all.has_value());
    bool listed = false;
    for (const auto& item : *all) {
      // The listing also holds the collections "one" and "two", in an order set by their hashes,
      // so the folder is looked up by hash and not by position.
      if (item.value("hash", "") != folder.to_hex()) continue;
      listed = true;
      // The name is cut from the first entry, "photos/a.jpg", at its first "/"; the name given to
      // finish goes into the record alone.
      EXPECT_EQ(item.value("name", ""), "photos");
      EXPECT_EQ(item.value("files", 0), 3);
    }
    EXPECT_TRUE(listed) << all->dump();

    auto first = co_await files.bytes(folder, "");
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, "photos/a.jpg");
    auto shared = co_await files.bytes(folder, "photos/b.jpg");
    CO_ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(std::string(shared->second.begin(), shared->second.end()), "two");
    auto missing = co_await files.bytes(folder, "photos/c.jpg");
    CO_ASSERT_TRUE(!missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "no such file in it");
  });
}

TEST(Files, ACollectionIsCompleteOnlyWithEveryBlobItNames) {
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    // A collection the store has never seen gives false, not an error.
    const bool unknown = co_await files.has(Hash::of(text_bytes("never seen")));
    EXPECT_FALSE(unknown);

    auto held = co_await files.add_bytes(text_bytes("held"), "held");
    CO_ASSERT_TRUE(held.has_value());
    auto held_entries = co_await files.list(hash_of(*held));
    CO_ASSERT_TRUE(held_entries.has_value());
    const Hash here = held_entries->front().second;
    std::vector<Entry> entries;
    entries.emplace_back("box/held", here);
    // This hash is computed from bytes that are never added, so the collection names a blob the
    // store doesn't hold. finish accepts that, as it stores only the names and the sequence of
    // hashes.
    entries.emplace_back("box/elsewhere", Hash::of(text_bytes("only on another device")));
    auto record = co_await files.finish("box", std::move(entries), 0, 2);
    CO_ASSERT_TRUE(record.has_value());
    const Hash box = hash_of(*record);

    // Listing needs just the hash sequence and its names blob, both stored by finish, so it
    // succeeds while has, which asks for the contents too, gives false.
    auto listed = co_await files.list(box);
    CO_ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2u);
    const bool complete = co_await files.has(box);
    EXPECT_FALSE(complete);
    // The name does match an entry here; the read fails later, when the absent content is
    // exported.
    auto absent = co_await files.bytes(box, "box/elsewhere");
    EXPECT_FALSE(absent.has_value());
  });
}

TEST(Files, AnEmptyCollectionIsListedWithoutAName) {
  Scratch dir;
  with_files(dir.path() / "files", [&](Files& files) -> Task<void> {
    std::vector<Entry> none;
    auto record = co_await files.finish("nothing", std::move(none), 0, 0);
    CO_ASSERT_TRUE(record.has_value());
    auto all = co_await files.all();
    CO_ASSERT_TRUE(all.has_value() && all->size() == 1u);
    // "nothing" isn't kept in the collection, so with no first entry to take a name from the
    // listing gives an empty one. The fallback "?" tells that apart from a missing field.
    EXPECT_EQ((*all)[0].value("name", "?"), "");
    EXPECT_EQ((*all)[0].value("files", 1), 0);
    // An empty name asks for the first entry; with none there, the answer is the same error as for
    // an unknown name.
    auto read = co_await files.bytes(hash_of(*record), "");
    CO_ASSERT_TRUE(!read.has_value());
    EXPECT_EQ(read.error().to_string(), "no such file in it");
  });
}

TEST(Files, OpeningFailsWhereTheFolderCannotBeMade) {
  Scratch dir;
  // The temporary stream closes at the end of this statement, leaving a regular file named
  // "taken". Making "taken/files" below it then fails, and open passes the system's message on
  // unchanged.
  std::ofstream(dir.path() / "taken") << "a file where the folder would go";
  auto opened = support::async::testing::run(Files::open(dir.path() / "taken" / "files"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().to_string().find("Not a directory"), std::string::npos)
      << opened.error().to_string();
}

}  // namespace
}  // namespace qiv_p2p_files
