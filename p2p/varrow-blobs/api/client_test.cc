// The store client against a real store in a temporary folder: adds and
// reads, progress streams, observations, listings, deletes, tags, exports
// and the import of a verified stream; plus what a client sees once the
// store is gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/api/testing/store_fixture.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::api {
namespace {

namespace asio = boost::asio;
namespace ap = proto::add_progress;
using proto::ChunkRanges;
using support::IoKind;
using support::async::testing::run;
using testing::bytes;
using testing::with_store;

// Braced lists inside coroutines trip the compiler; build them out here.
template <class T, class... A>
std::vector<T> vec(A&&... a) {
  // The fold over the comma operator pushes left to right, so the vector keeps the argument order.
  // T has to be spelled out by the caller, as in vec<Hash>(a, b), because no parameter mentions
  // it.
  std::vector<T> out;
  (out.push_back(std::forward<A>(a)), ...);
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object per test, so no test sees blobs or tags left by another. It
  // also outlives the test body, which lets the bodies use its root by reference.
  store::fs::testing::TempStore dir_;
};

// Takes the progress by value so the coroutine frame owns it for the whole loop. The terminal item
// is kept too, so callers find the outcome in back(), whether it is Done or Error.
asio::awaitable<std::vector<proto::AddProgressItem>> drain(blobs::AddProgress p) {
  std::vector<proto::AddProgressItem> out;
  while (auto item = co_await p.next()) out.push_back(std::move(*item));
  co_return out;
}

// Every item of a stream of results, given as it opened (the stream, or
// the error that kept it from opening); an error, of the opening or of an
// item, fails the test.
template <class T, class Opened>
asio::awaitable<std::vector<T>> items_of(Opened opened) {
  std::vector<T> out;
  // EXPECT records the failure and carries on, which is why the next line has to leave before
  // `opened` is dereferenced. The ASSERT macros of gtest use a plain return, and a coroutine can't
  // contain one.
  EXPECT_TRUE(opened.has_value());
  if (!opened) co_return out;
  while (auto item = co_await opened->next()) {
    EXPECT_TRUE(item->has_value()) << item->error().to_string();
    // Two layers are unwrapped here: an empty `item` ended the loop, while a false `*item` is an
    // error that was reported above and is left out. The returned vector can therefore be shorter
    // than the stream.
    if (*item) out.push_back(**item);
  }
  co_return out;
}

asio::awaitable<std::vector<Hash>> list_all(const blobs::Blobs& b) {
  // Held in a local and then moved into the awaited call, following the note in Client::call about
  // temporaries inside a co_await. The other tests do the same with their progress objects.
  auto progress = b.list();
  auto s = co_await std::move(progress).stream();
  co_return co_await items_of<Hash>(std::move(s));
}

TEST_F(ClientTest, AddedBytesComeBackWholeAndTheAddStreamEndsWithItsTag) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    // The sizes sit around the 16384-byte chunk group: nothing, one byte, exactly one group, one
    // byte into a second group, and twelve full groups plus 3392 bytes.
    for (std::uint64_t size : {0ull, 1ull, 16384ull, 16385ull, 200000ull}) {
      SCOPED_TRACE(size);
      const auto data = bytes(size, static_cast<std::uint8_t>(size));
      auto add = b.add_bytes(data);
      auto items = co_await drain(std::move(add));
      // Has to come before back(), which is undefined on an empty vector.
      CO_ASSERT_TRUE(!items.empty());
      CO_ASSERT_TRUE(std::holds_alternative<ap::Done>(items.back()));
      EXPECT_EQ(std::get<ap::Done>(items.back()).tag.hash(), Hash::of(data));
      // Every item passed the add rules on the way; check the order again.
      proto::rules::AddProgressRules rules;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // feed answers whether the item ended the sequence. For four items the answers must be
        // false, false, false, true, so a Done that comes early or a last item that isn't terminal
        // fails. value_or keeps a rejected item from being dereferenced.
        auto fed = rules.feed(items[i]);
        EXPECT_TRUE(fed.has_value());
        EXPECT_EQ(fed.value_or(false), i + 1 == items.size());
      }
      const Hash h = Hash::of(data);
      auto got = co_await b.get_bytes(h);
      CO_ASSERT_TRUE(got.has_value());
      // The four-iterator form of std::equal also compares lengths, so a truncated or overlong
      // read fails instead of matching on a common start.
      EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
    }
    // temp_tag gives the tag of a hash sequence in the format asked for.
    auto add_child = b.add_bytes(bytes(10));
    auto child = co_await std::move(add_child).temp_tag();
    CO_ASSERT_TRUE(child.has_value());
    // A span of one element looking straight at the hash inside `child`, so `child` must stay
    // alive through this call.
    auto seq = HashSeq::from_iter(std::span(&child->hash(), 1));
    auto add_seq = b.add_bytes_impl({seq.bytes(), BlobFormat::HashSeq, proto::Scope::global()});
    auto tag = co_await std::move(add_seq).temp_tag();
    CO_ASSERT_TRUE(tag.has_value());
    // The tag names the bytes of the sequence, not the child they list, and carries the HashSeq
    // format given in the request.
    EXPECT_EQ(tag->hash_and_format(), HashAndFormat::hash_seq(Hash::of(seq.bytes())));
  });
}

TEST_F(ClientTest, FilesAreAddedAndExportedAndBadPathsAreRefused) {
  const auto data = bytes(70000, 3);
  const auto src = dir_.root() / "in.bin";
  store::fs::testing::write_file(src, data);
  // The store gets its own subfolder so that in.bin and out.bin lie beside its files, not among
  // them. The body captures by reference and relies on `data` and `src` outliving it.
  with_store(dir_.root() / "s", [&](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    auto add = b.add_path_with_opts_impl({src});
    auto tag = co_await std::move(add).temp_tag();
    CO_ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->hash(), Hash::of(data));
    const auto out = dir_.root() / "out.bin";
    auto exp = b.export_with_opts(tag->hash(), proto::ExportMode::Copy, out);
    auto size = co_await std::move(exp).finish();
    CO_ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, data.size());
    EXPECT_EQ(store::fs::testing::read_file(out), data);

    // The add itself opens normally; the refusal arrives as the outcome of temp_tag. Inner shows
    // that it is an answer to the request and not a lost channel.
    auto add_rel = b.add_path_with_opts_impl({"relative/file"});
    auto rel = co_await std::move(add_rel).temp_tag();
    CO_ASSERT_TRUE(!rel.has_value());
    EXPECT_TRUE(rel.error().is(RequestError::Inner));
    EXPECT_NE(rel.error().to_string().find("path must be absolute"), std::string::npos)
        << rel.error().to_string();
    // An export of a blob the store does not hold fails as the store says.
    const Hash unknown = Hash::of(bytes(5));
    auto exp2 = b.export_with_opts(unknown, proto::ExportMode::Copy, out);
    auto missing = co_await std::move(exp2).finish();
    EXPECT_FALSE(missing.has_value());
  });
}

TEST_F(ClientTest, ObservationsFollowAPartialBlobUntilItIsComplete) {
  const auto data = bytes(40000, 9);
  const Hash h = Hash::of(data);
  // The encoder needs the outboard, the tree of hashes over the data. It is computed here because
  // the store starts without this blob and can't supply it.
  const auto ob = bao::compute_outboard(data);
  with_store(dir_.root(), [&](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    // Unknown blob: size 0, nothing present.
    auto obs1 = b.observe_with_opts(h);
    auto first = co_await std::move(obs1).first();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 0u);
    EXPECT_TRUE(first->ranges().is_empty());

    auto obs2 = b.observe_with_opts(h);
    auto stream = co_await std::move(obs2).stream();
    CO_ASSERT_TRUE(stream.has_value());
    // The state at opening has to be taken off the stream before the import begins. Otherwise the
    // next() after the import would return this first state and the range check would fail.
    auto initial = co_await stream->next();
    CO_ASSERT_TRUE(initial.has_value());

    // The first chunk group arrives through a verified stream.
    auto ex = co_await asio::this_coro::executor;
    auto pipe = util::testing::make_pipe(ex, 1000);
    // Chunks are 1024 bytes, so 0 to 16 covers the first 16384 of the 40000 bytes.
    auto enc = bao::encode_ranges(data, ob.outboard, ChunkRanges::range(0, 16));
    CO_ASSERT_TRUE(enc.has_value());
    // The whole encoding is sent and finished before the import starts to read, so this send must
    // complete with no reader running.
    CO_ASSERT_TRUE(co_await pipe.send->send(*enc));
    pipe.send->finish();
    const auto first_group = ChunkRanges::range(0, 16);
    auto imported = co_await b.import_bao_reader(h, first_group, *pipe.recv);
    CO_ASSERT_TRUE(imported.has_value());
    auto partial = co_await stream->next();
    CO_ASSERT_TRUE(partial.has_value());
    // The observer sees exactly the imported group: the same sixteen chunks, with the blob still
    // incomplete.
    EXPECT_EQ(partial->ranges(), ChunkRanges::range(0, 16));
    EXPECT_FALSE(partial->is_complete());

    auto rest = util::testing::make_pipe(ex, 1000);
    // Open-ended from chunk 16: the remaining 23616 bytes, chunks 16 to 39, the last one short.
    // With the first import this covers the blob without overlap.
    auto enc2 = bao::encode_ranges(data, ob.outboard, ChunkRanges::from(16));
    CO_ASSERT_TRUE(enc2.has_value());
    CO_ASSERT_TRUE(co_await rest.send->send(*enc2));
    rest.send->finish();
    const auto later = ChunkRanges::from(16);
    auto imported2 = co_await b.import_bao_reader(h, later, *rest.recv);
    CO_ASSERT_TRUE(imported2.has_value());
    // Changes may come merged; the last one seen is the complete blob.
    for (;;) {
      // A partial state goes round again. A stream that ends before the blob is complete fails the
      // assertion and leaves, so the loop can't spin on empty items.
      auto next = co_await stream->next();
      CO_ASSERT_TRUE(next.has_value());
      if (next->is_complete()) {
        EXPECT_EQ(next->size(), data.size());
        break;
      }
    }
  });
}

TEST_F(ClientTest, ListingsStartWithTheEmptyHashAndDeletesStripIt) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    auto initial = co_await list_all(b);
    EXPECT_EQ(initial, vec<Hash>(Hash::empty()));
    // Declared outside the block because the hashes are needed after the temporary tags in it are
    // gone.
    Hash kept, gone;
    {
      // The two temporary tags live only to the end of this block. After it `kept` still has the
      // named tag "keep", while `gone` has no tag left and depends on the import protection
      // cleared below.
      auto a1 = b.add_bytes(bytes(3000, 1));
      auto t1 = co_await std::move(a1).temp_tag();
      auto a2 = b.add_bytes(bytes(3000, 2));
      auto t2 = co_await std::move(a2).temp_tag();
      CO_ASSERT_TRUE(t1 && t2);
      kept = t1->hash();
      gone = t2->hash();
      auto listed = co_await list_all(b);
      // Three entries: the empty hash plus the two blobs just added. Only the position of the
      // empty hash is checked.
      EXPECT_EQ(listed.size(), 3u);
      EXPECT_EQ(listed.front(), Hash::empty());
      const auto value = HashAndFormat::raw(kept);
      auto tags = store.tags();
      auto set = co_await tags.set("keep", value);
      CO_ASSERT_TRUE(set.has_value());
    }
    // Freshly imported blobs stay protected until the protection is cleared,
    // as the collector does before it deletes.
    auto cleared =
        co_await store.call_fallible<void>([](support::async::OneshotSender<support::Status> tx) {
          // For T = void, call_fallible opens a one-shot channel that carries a Status, hence the
          // sender type. The command takes over that sender. `cleared` lacks a value both when the
          // channel fails and when the store answers with an error.
          return proto::Command(proto::ClearProtectedRequest{std::move(tx)});
        });
    CO_ASSERT_TRUE(cleared.has_value());
    // The empty hash is mixed with a real one, so stripping it must still leave `gone` in the
    // request.
    auto three = vec<Hash>(Hash::empty(), gone);
    auto del = co_await b.delete_(std::move(three));
    EXPECT_TRUE(del.has_value());
    // Only the empty hash: the request still goes out, with no hashes.
    auto only_empty = vec<Hash>(Hash::empty());
    auto del2 = co_await b.delete_(std::move(only_empty));
    EXPECT_TRUE(del2.has_value());
    auto listed = co_await list_all(b);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0);
    // Neither delete named `kept`, so it must still be readable once the other blob is gone.
    auto still = co_await b.get_bytes(kept);
    EXPECT_TRUE(still.has_value());
  });
}

TEST(ClientTagPrefix, PrefixBoundsKeepTheirLength) {
  struct Case {
    std::vector<std::uint8_t> prefix;
    // The expected upper bound, or nullopt where counting up finds no larger value of the same
    // length.
    std::optional<std::vector<std::uint8_t>> to;
  };
  // The bound is the prefix plus one, read as a big-endian number of fixed length. '/' is 0x2F and
  // becomes 0x30, '0'. In 61 FF the last byte wraps to 00 and carries, giving 62 00. A lone FF has
  // nowhere to carry, and an empty prefix has no byte to raise.
  const std::vector<Case> cases = {
      {{'q', 'i', 'v', '/'}, std::vector<std::uint8_t>{'q', 'i', 'v', '0'}},
      {{0x61, 0xFF}, std::vector<std::uint8_t>{0x62, 0x00}},
      {{0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tags::ListTagsRequest::prefix(std::span<const std::uint8_t>(c.prefix));
    // The lower bound is set even for the empty prefix, where it is a zero-length key and not an
    // absent one.
    ASSERT_TRUE(r.from.has_value());
    EXPECT_EQ(r.from->size(), c.prefix.size());
    EXPECT_TRUE(std::equal(r.from->bytes().begin(), r.from->bytes().end(), c.prefix.begin(),
                           c.prefix.end()));
    // Both sides must agree on having a bound before r.to is dereferenced below. ASSERT works here
    // because this test body is an ordinary function.
    ASSERT_EQ(r.to.has_value(), c.to.has_value());
    if (c.to) {
      EXPECT_TRUE(
          std::equal(r.to->bytes().begin(), r.to->bytes().end(), c.to->begin(), c.to->end()));
    }
    EXPECT_TRUE(r.raw && r.hash_seq);
  }
}

TEST_F(ClientTest, TagsAreSetReplacedAndListedByPrefix) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto t = store.tags();
    // Neither blob is ever added: a tag can be set for content the store doesn't hold.
    const Hash a = Hash::of(bytes(1, 1)), c = Hash::of(bytes(1, 2));
    CO_ASSERT_TRUE((co_await t.set("qiv/one", HashAndFormat::raw(a))).has_value());
    // The second set under the same name replaces hash and format together, so the listing below
    // must show `c` as HashSeq, with no trace of the raw `a`.
    CO_ASSERT_TRUE((co_await t.set("qiv/one", HashAndFormat::hash_seq(c))).has_value());
    CO_ASSERT_TRUE((co_await t.set("qiv/two", HashAndFormat::raw(a))).has_value());
    CO_ASSERT_TRUE((co_await t.set("other", HashAndFormat::raw(a))).has_value());
    // The request is a by-value parameter, so it lives in the coroutine frame across the awaits.
    // `t` is captured by reference and outlives the calls, all of which are awaited in this body.
    auto collect = [&](tags::ListTagsRequest req) -> asio::awaitable<std::vector<tags::TagInfo>> {
      auto s = co_await t.list_with_opts(std::move(req));
      co_return co_await items_of<tags::TagInfo>(std::move(s));
    };
    auto qiv = tags::ListTagsRequest::prefix("qiv/");
    auto mine = co_await collect(std::move(qiv));
    CO_ASSERT_TRUE(mine.size() == 2);
    // The order is checked too: "qiv/one" sorts before "qiv/two".
    EXPECT_EQ(mine[0].name, Tag("qiv/one"));
    EXPECT_EQ(mine[0].hash, c);
    EXPECT_EQ(mine[0].format, BlobFormat::HashSeq);
    EXPECT_EQ(mine[1].name, Tag("qiv/two"));
    auto all = co_await collect(tags::ListTagsRequest::all());
    // Four sets but three names, since "qiv/one" was written twice.
    EXPECT_EQ(all.size(), 3u);
    // A prefix that matches nothing opens normally and ends at once; items_of would fail the test
    // if it were an error.
    auto zzz = tags::ListTagsRequest::prefix("zzz");
    auto none = co_await collect(std::move(zzz));
    EXPECT_TRUE(none.empty());
  });
}

TEST_F(ClientTest, TemporaryTagsAreListedWhileAlive) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto list = [&]() -> asio::awaitable<std::vector<HashAndFormat>> {
      auto tags = store.tags();
      auto s = co_await tags.list_temp_tags();
      co_return co_await items_of<HashAndFormat>(std::move(s));
    };
    EXPECT_TRUE((co_await list()).empty());
    // The blobs view is a temporary that is gone after this statement, so the progress object has
    // to work without it.
    auto add = store.blobs().add_bytes(bytes(100));
    auto tag = co_await std::move(add).temp_tag();
    CO_ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(co_await list(), vec<HashAndFormat>(tag->hash_and_format()));
    { auto drop = std::move(*tag); }
    // Moving the tag into `drop` left `tag` holding nothing, and the end of that block released
    // it. The listing must show this although the variable `tag` still exists.
    EXPECT_TRUE((co_await list()).empty());
  });
}

TEST_F(ClientTest, ExportsOfRangesAndHashSequences) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    const auto small = bytes(40, 4);
    auto add_small = b.add_bytes(small);
    auto st = co_await std::move(add_small).temp_tag();
    CO_ASSERT_TRUE(st.has_value());
    // Two separate half-open ranges of ten bytes, with a gap from 10 to 19 that must not turn up
    // in the output.
    auto ranges = proto::ByteRanges::range(0, 10) | proto::ByteRanges::range(20, 30);
    auto exp = b.export_ranges_with_opts(st->hash(), ranges);
    auto cat = co_await std::move(exp).concatenate_with_size();
    CO_ASSERT_TRUE(cat.has_value());
    // The size reported is that of the whole blob, 40, not the 20 bytes returned.
    EXPECT_EQ(cat->first, 40u);
    std::vector<std::uint8_t> want(small.begin(), small.begin() + 10);
    want.insert(want.end(), small.begin() + 20, small.begin() + 30);
    EXPECT_TRUE(std::equal(cat->second.begin(), cat->second.end(), want.begin(), want.end()));

    // 1000 hashes: two leaves, the second starting at index 512.
    std::vector<Hash> hashes;
    // The cast wraps at 256, so the hashes repeat: entry 256 equals entry 0. That is why the loop
    // below compares the index as well as the hash.
    for (int i = 0; i < 1000; ++i)
      hashes.push_back(Hash::of(bytes(4, static_cast<std::uint8_t>(i))));
    auto seq = HashSeq::from_iter(hashes);
    auto add_seq = b.add_bytes_impl({seq.bytes(), BlobFormat::HashSeq, proto::Scope::global()});
    auto sq = co_await std::move(add_seq).temp_tag();
    CO_ASSERT_TRUE(sq.has_value());
    auto it = b.export_bao_with_opts(sq->hash(), ChunkRanges::all()).hashes_with_index();
    // A hash takes 32 bytes, so 512 of them fill one 16384-byte leaf and the remaining 488 go into
    // the second. Counting in step with the items shows that the index runs on across the leaf
    // boundary and doesn't restart.
    std::uint64_t expect = 0;
    while (auto item = co_await it.next()) {
      CO_ASSERT_TRUE(item->has_value());
      EXPECT_EQ((*item)->first, expect);
      EXPECT_EQ((*item)->second, hashes[expect]);
      ++expect;
    }
    EXPECT_EQ(expect, 1000u);

    // The verified stream written out is the encoder's own.
    {
      auto ex = co_await asio::this_coro::executor;
      auto pipe = util::testing::make_pipe(ex, 1 << 20);
      std::vector<std::uint64_t> seen;
      // Chunk 16 is the first chunk of the second group, bytes 16384 to 17407, so the export has
      // to begin in the middle of the blob.
      auto exp_bao = b.export_bao_with_opts(sq->hash(), ChunkRanges::range(16, 17));
      auto wrote = co_await std::move(exp_bao).write_with_progress(
          *pipe.send, [&](std::uint64_t n) { seen.push_back(n); });
      CO_ASSERT_TRUE(wrote.has_value());
      auto ob = bao::compute_outboard(seq.bytes().span());
      auto want_bytes =
          bao::encode_ranges(seq.bytes().span(), ob.outboard, ChunkRanges::range(16, 17));
      CO_ASSERT_TRUE(want_bytes.has_value());
      // Nothing reads from this pipe, so everything written is still in its state and can be
      // compared byte for byte.
      std::vector<std::uint8_t> got_bytes(pipe.state->data.begin(), pipe.state->data.end());
      EXPECT_EQ(got_bytes, *want_bytes);
      CO_ASSERT_TRUE(!seen.empty());
      // Progress counts the bytes of the encoded stream, with size header and hashes, not only the
      // blob's data. Its last value must equal the full length.
      EXPECT_EQ(seen.back(), want_bytes->size());
    }

    // The empty blob is answered here.
    auto empty = co_await b.get_bytes(Hash::empty());
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    auto bao_items = b.export_bao_with_opts(Hash::empty(), ChunkRanges::all()).stream();
    auto size_item = co_await bao_items.next();
    CO_ASSERT_TRUE(size_item.has_value());
    // The empty blob has no data and no hashes to send, so its stream is a single Size item and
    // then the end.
    EXPECT_TRUE(std::holds_alternative<proto::bao_item::Size>(*size_item));
    EXPECT_FALSE((co_await bao_items.next()).has_value());
    // A blob the store does not know gives its error as the stream's end.
    const Hash seven = Hash::of(bytes(7));
    auto unknown = co_await b.get_bytes(seven);
    EXPECT_FALSE(unknown.has_value());
  });
}

TEST_F(ClientTest, VerifiedStreamImportRefusesCorruptionAndKeepsWhatIsStored) {
  const auto data = bytes(50000, 5);
  const Hash h = Hash::of(data);
  const auto ob = bao::compute_outboard(data);
  auto good = bao::encode_ranges(data, ob.outboard, ChunkRanges::all());
  // Checked before the store starts, as the coroutine below dereferences `good` without looking
  // again.
  ASSERT_TRUE(good.has_value());
  with_store(dir_.root(), [&](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    auto ex = co_await asio::this_coro::executor;
    const auto other = bytes(30000, 6);
    auto add_other = b.add_bytes(other);
    // The tag is held for the whole body, so the second blob stays referenced while the failed
    // import runs.
    auto keep = co_await std::move(add_other).temp_tag();
    CO_ASSERT_TRUE(keep.has_value());

    // A byte flipped in the second chunk group's data.
    auto bad = *good;
    // The index is 16684. It allows 8 bytes for the size header, 192 for hash pairs of 64 bytes
    // and 16384 for the first group's data, then goes 100 further to land inside the second
    // group's data.
    bad[8 + 3 * 64 + 16384 + 100] ^= 1;
    auto pipe = util::testing::make_pipe(ex, 3000);
    CO_ASSERT_TRUE(co_await pipe.send->send(bad));
    pipe.send->finish();
    auto r = co_await b.import_bao_reader(h, ChunkRanges::all(), *pipe.recv);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_TRUE(r.error().is(RequestError::Inner));
    EXPECT_EQ(io_kind_of(r.error()), IoKind::InvalidData) << r.error().to_string();
    // The verified first group reached the store; the other blob is intact.
    auto obs = b.observe_with_opts(h);
    auto bf = co_await std::move(obs).first();
    CO_ASSERT_TRUE(bf.has_value());
    // Data is checked group by group, so the failure in the second group doesn't take back chunk
    // 0, which was already stored.
    EXPECT_TRUE(bf->ranges().contains(0));
    EXPECT_FALSE(bf->is_complete());
    auto still = co_await b.get_bytes(keep->hash());
    CO_ASSERT_TRUE(still.has_value());
    EXPECT_TRUE(std::equal(still->begin(), still->end(), other.begin(), other.end()));

    // Two blobs back to back on one stream, the first being the corrupt one
    // sent again correctly.
    const auto second = bytes(100, 7);
    auto ob2 = bao::compute_outboard(second);
    auto enc2 = bao::encode_ranges(second, ob2.outboard, ChunkRanges::all());
    CO_ASSERT_TRUE(enc2.has_value());
    auto both = util::testing::make_pipe(ex, 5000);
    // The complete stream goes to a blob that already holds its first group, so the import has to
    // accept data that is present.
    CO_ASSERT_TRUE(co_await both.send->send(*good));
    CO_ASSERT_TRUE(co_await both.send->send(*enc2));
    both.send->finish();
    const auto all = ChunkRanges::all();
    // This import must stop exactly at the end of its own encoding. One byte more or less would
    // shift the size header that the second import reads from the same pipe.
    auto one = co_await b.import_bao_reader(h, all, *both.recv);
    CO_ASSERT_TRUE(one.has_value());
    const Hash h2 = Hash::of(second);
    auto two = co_await b.import_bao_reader(h2, all, *both.recv);
    CO_ASSERT_TRUE(two.has_value());
    auto whole = co_await b.get_bytes(h);
    CO_ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(std::equal(whole->begin(), whole->end(), data.begin(), data.end()));
  });
}

TEST(ClientImportHeader, SizeHeaderCasesNeedNoStore) {
  // None of these reaches the store: a closed one proves it.
  auto store = testing::closed_store();
  auto b = store.blobs();
  // The lambda is called on the spot, and its coroutine reaches the captures through the closure
  // object. That temporary lives until the full expression ends, so it lasts as long as run does.
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const Hash three = Hash::of(bytes(3));
    const auto all = ChunkRanges::all();
    // Eight zero bytes are a size header of 0, whatever the byte order.
    std::vector<std::uint8_t> zero(8, 0);
    zero.push_back(0xAB);  // the next blob's first byte, left unread
    {
      auto p = util::testing::make_pipe(ex);
      CO_ASSERT_TRUE(co_await p.send->send(zero));
      p.send->finish();
      auto r = co_await b.import_bao_reader(Hash::empty(), all, *p.recv);
      EXPECT_TRUE(r.has_value());
      // Nine bytes were sent and eight consumed. The import takes the header and leaves the
      // following byte for whoever reads next.
      EXPECT_EQ(p.state->data.size(), 1u);
    }
    {
      auto p = util::testing::make_pipe(ex);
      CO_ASSERT_TRUE(co_await p.send->send(zero));
      p.send->finish();
      // The same header under the hash of a non-empty blob: size 0 can't belong to it, so the
      // import fails once the header is read.
      auto r = co_await b.import_bao_reader(three, all, *p.recv);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().to_string(), "inner error: Error::Io: invalid size for hash");
      EXPECT_EQ(p.state->data.size(), 1u);
    }
    {
      auto p = util::testing::make_pipe(ex);
      // Cuts the stream off inside the header, five bytes of eight. The span only views `zero`,
      // which outlives the send.
      auto five = std::span(zero).first(5);
      CO_ASSERT_TRUE(co_await p.send->send(five));
      p.send->finish();
      auto r = co_await b.import_bao_reader(three, all, *p.recv);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(io_kind_of(r.error()), IoKind::InvalidData);
      // With a closed store, any request sent would come back as an Rpc error. Another kind shows
      // that the failure was decided before sending.
      EXPECT_FALSE(r.error().is(RequestError::Rpc));
    }
  }());
}

TEST(ClientGone, CallsFailWithTheSendErrorAndTheEmptyBlobIsAnsweredHere) {
  auto store = testing::closed_store();
  auto b = store.blobs();
  run([&]() -> asio::awaitable<void> {
    auto victims = vec<Hash>(Hash::of(bytes(1)));
    auto del = co_await b.delete_(std::move(victims));
    CO_ASSERT_TRUE(!del.has_value());
    // The command is refused in Client::send, so no reply is awaited and the text names the send
    // side, not the receive side.
    EXPECT_EQ(del.error().to_string(), "rpc error: Send error: Receiver closed");
    // The conversion removes the "rpc error" layer and leaves an IO error of kind BrokenPipe with
    // the same message.
    auto as_api = to_api(del.error());
    EXPECT_EQ(io_kind_of(as_api), IoKind::BrokenPipe);
    EXPECT_EQ(as_api.to_string(), "Error::Io: Send error: Receiver closed");

    auto progress = b.add_bytes(bytes(10));
    auto add = co_await drain(std::move(progress));
    // add_bytes returns a progress object and no result, so the failed send shows up as one Error
    // item, after which the stream ends. A listing, further down, reports the same failure when it
    // is opened.
    CO_ASSERT_TRUE(add.size() == 1);
    auto* err = std::get_if<ap::Error>(&add[0]);
    CO_ASSERT_TRUE(err != nullptr);
    EXPECT_EQ(support::io_kind(err->error), IoKind::BrokenPipe);

    auto listing = b.list();
    auto list = co_await std::move(listing).stream();
    EXPECT_FALSE(list.has_value());
    auto tags = store.tags();
    auto set = co_await tags.set("x", HashAndFormat::raw(Hash::empty()));
    EXPECT_FALSE(set.has_value());

    // The empty blob is complete from the start: one state of size 0, then the end, as no change
    // can follow. It opens even though the store is closed.
    auto observing = b.observe_with_opts(Hash::empty());
    auto obs = co_await std::move(observing).stream();
    CO_ASSERT_TRUE(obs.has_value());
    auto one = co_await obs->next();
    CO_ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->is_complete());
    EXPECT_EQ(one->size(), 0u);
    EXPECT_FALSE((co_await obs->next()).has_value());
    auto empty = co_await b.get_bytes(Hash::empty());
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }());
}

TEST(ClientReplies, ADroppedReplyIsTheReceiveErrorAndStoreErrorsStayInner) {
  auto [tx, rx] = support::async::channel<proto::Command>(4);
  Store store(std::move(tx));
  run([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    // A "store" that drops the first reply and answers the second with an
    // error, and stops a blob listing early.
    auto ex = co_await asio::this_coro::executor;
    // co_spawn is given the lambda itself, not its awaitable, so asio keeps the closure for the
    // life of the coroutine. `rx` belongs to the outer closure, which lasts until run returns.
    asio::co_spawn(
        ex,
        [&rx]() -> asio::awaitable<void> {
          // Requests are answered by position, so this order must match the calls below: two tag
          // sets, then a listing. Destroying the first command destroys the reply sender in it,
          // which wakes the waiting caller with an error.
          auto first = co_await rx.recv();
          { auto drop = std::move(first); }
          auto second = co_await rx.recv();
          if (second) {
            // std::get throws if the command is of another type, so a change in the order of calls
            // shows up here.
            auto& req = std::get<proto::SetTagRequest>(*second);
            (void)req.tx.send(
                support::Status(std::unexpected(io(IoKind::NotFound, "tag not found"))));
          }
          auto third = co_await rx.recv();
          if (third) {
            auto& req = std::get<proto::ListRequest>(*third);
            // One hash and no closing item. When this block ends `third` is destroyed with its
            // sender, and the client sees the listing break off.
            store::fs::meta::ListBlobsItem item(Hash::of(bytes(2)));
            (void)co_await req.tx.send(std::move(item));
          }
        },
        asio::detached);
    auto t = store.tags();
    auto dropped = co_await t.set("a", HashAndFormat::raw(Hash::empty()));
    CO_ASSERT_TRUE(!dropped.has_value());
    EXPECT_EQ(dropped.error().to_string(), "rpc error: Oneshot recv error: Sender closed");
    auto refused = co_await t.set("a", HashAndFormat::raw(Hash::empty()));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "inner error: Error::Io: tag not found");
    EXPECT_EQ(to_api(refused.error()).to_string(), "Error::Io: tag not found");
    // Round trip: to_api takes the inner layer off and inner puts it back, with no change to the
    // text.
    EXPECT_EQ(inner(to_api(refused.error())).to_string(), refused.error().to_string());

    auto listing = store.blobs().list();
    auto s = co_await std::move(listing).stream();
    CO_ASSERT_TRUE(s.has_value());
    std::vector<std::string> seen;
    // Errors are gathered as text next to the hashes instead of stopping the loop, so the place of
    // the error in the sequence can be checked.
    while (auto item = co_await s->next())
      seen.push_back(*item ? (*item)->to_hex() : item->error().to_string());
    // The client puts the empty hash first by itself, since the fake store sent just one hash.
    // That hash comes second and the error for the missing end third.
    CO_ASSERT_TRUE(seen.size() == 3);
    EXPECT_EQ(seen[0], Hash::empty().to_hex());
    EXPECT_EQ(seen[1], Hash::of(bytes(2)).to_hex());
    EXPECT_EQ(seen[2], "blob listing ended before completion");
  }());
}

TEST(ClientDebug, ImportBytesShowsTheLengthOnly) {
  auto [tx, rx] = support::async::channel<proto::AddProgressItem>(1);
  // 0x41 is the letter A, so a dump of the contents would contain "AAAA", while the length prints
  // as 1000000.
  std::vector<std::uint8_t> big(1000000, 0x41);
  proto::Command cmd = proto::ImportBytesRequest{
      support::SharedBytes(std::move(big)), BlobFormat::Raw, proto::Scope::global(), std::move(tx)};
  const auto text = proto::debug(cmd);
  EXPECT_NE(text.find("1000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("AAAA"), std::string::npos);
}

}  // namespace
}  // namespace varrow_blobs::api
