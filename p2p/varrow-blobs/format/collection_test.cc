// Collections stored into and loaded from a real store in a temporary
// folder, through the store client.
#include "varrow-blobs/format/collection.h"

#include <gtest/gtest.h>

#include <random>

#include "support/async/testing/run.h"
#include "varrow-blobs/api/testing/store_fixture.h"
#include "varrow-blobs/hashseq.h"

namespace varrow_blobs::format::collection {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
using util::temp_tag::TempTag;

// The random suffix gives each test object its own folder, so tests running side by side do not
// share a store; TearDown removes it with its contents.
class CollectionStore : public ::testing::Test {
 protected:
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_ =
      fsys::temp_directory_path() / fmt::format("qiv-collection-{}", std::random_device{}());
};

// The seed goes into both arguments, so seeds 1 and 2 import bytes(101, 1) and bytes(102, 2). The
// returned tag protects the blob only while the caller holds it.
asio::awaitable<TempTag> add(const api::Store& store, std::uint8_t seed) {
  auto progress = store.blobs().add_bytes(api::testing::bytes(100 + seed, seed));
  auto tag = co_await std::move(progress).temp_tag();
  EXPECT_TRUE(tag) << tag.error().to_string();
  co_return std::move(*tag);
}

// Collects the store's live temp tags. A listing that cannot start is recorded as a test failure
// and gives an empty list.
asio::awaitable<std::vector<HashAndFormat>> temp_tags(const api::Store& store) {
  std::vector<HashAndFormat> out;
  auto stream = co_await store.tags().list_temp_tags();
  EXPECT_TRUE(stream);
  if (!stream) co_return out;
  // Two layers are unwrapped: an empty `item` ends the stream, while a present one may still hold
  // an error, which is recorded and skipped.
  while (auto item = co_await stream->next()) {
    EXPECT_TRUE(*item);
    if (*item) out.push_back(**item);
  }
  co_return out;
}

TEST_F(CollectionStore, StoredThenLoadedThroughTheLocalStore) {
  api::testing::with_store(dir_, [](api::Store store) -> asio::awaitable<void> {
    // Both tags stay in scope to the end of the body, as Collection::store needs the named blobs
    // kept alive by its caller.
    TempTag a = co_await add(store, 1);
    TempTag b = co_await add(store, 2);
    // Order, duplicates and empty names are kept.
    const Collection c({{"a.txt", a.hash()}, {"", b.hash()}, {"a.txt", a.hash()}});
    auto root = co_await c.store(store);
    // The plain ASSERT macros use `return`, which a coroutine does not allow, hence the CO_ form.
    // It must stop here because the next lines dereference the result.
    CO_ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->format(), BlobFormat::HashSeq);
    LocalStore local(store);
    auto loaded = co_await Collection::load(root->hash(), local);
    CO_ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c);

    // The metadata's own temp tag is gone: the root's keeps it alive.
    auto root_bytes = co_await local.load(root->hash());
    CO_ASSERT_TRUE(root_bytes.has_value());
    auto seq = HashSeq::try_from(*root_bytes);
    CO_ASSERT_TRUE(seq.has_value());
    const Hash meta = *seq->get(0);
    const auto tags = co_await temp_tags(store);
    // Finding the root's tag first shows that the listing works; without it, an empty list would
    // also pass the check below that the metadata has no tag.
    EXPECT_NE(std::find(tags.begin(), tags.end(), root->hash_and_format()), tags.end());
    EXPECT_EQ(std::find_if(tags.begin(), tags.end(),
                           [&](const HashAndFormat& v) { return v.hash == meta; }),
              tags.end());

    // The empty collection: 14 bytes of metadata, a root of one entry.
    auto empty = co_await Collection().store(store);
    CO_ASSERT_TRUE(empty.has_value());
    auto empty_bytes = co_await local.load(empty->hash());
    CO_ASSERT_TRUE(empty_bytes.has_value());
    // One link of 32 bytes: the hash of the names blob, present even with no entries.
    EXPECT_EQ(empty_bytes->size(), 32u);
    auto empty_meta = co_await local.load(*HashSeq::try_from(*empty_bytes)->get(0));
    CO_ASSERT_TRUE(empty_meta.has_value());
    EXPECT_EQ(empty_meta->size(), 14u);
    // Zero names plus one equals the single link, so this root passes both the emptiness and the
    // length checks.
    auto none = co_await Collection::load(empty->hash(), local);
    CO_ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->entries().empty());

    // A root the store does not hold is the export's failure, in context.
    auto missing = co_await Collection::load(Hash::of(api::testing::bytes(7, 9)), local);
    CO_ASSERT_TRUE(!missing.has_value());
    // Only the context prefix is compared, which leaves the store's own wording free to change.
    EXPECT_TRUE(missing.error().to_string().starts_with("failed to load the collection root"))
        << missing.error().to_string();
  });
}

// The names blob is the first import, so a closed store fails there and the root's error context
// is never reached.
TEST(CollectionStoreGone, StoringFailsInContext) {
  support::async::testing::run([]() -> asio::awaitable<void> {
    const api::Store gone = api::testing::closed_store();
    auto r = co_await Collection().store(gone);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("failed to store the collection names"))
        << r.error().to_string();
  }());
}

}  // namespace
}  // namespace varrow_blobs::format::collection
