/*
 * Turns a list of named hashes into two blobs and back. Storing splits a copy of the entries into
 * names and hashes, imports the encoded names, then imports a root hash sequence that links the
 * names blob first and the named blobs after it. Loading goes root, names blob, then pairs names
 * with links by position. Position is the only tie between a name and its hash, so both lists must
 * keep the same order.
 */
#include "varrow-blobs/format/collection.h"

#include "varrow-blobs/hashseq.h"

namespace varrow_blobs::format::collection {

std::vector<std::uint8_t> CollectionMeta::encode() const {
  // The exact size is summed first so that the buffer grows at most once, at the reserve. With no
  // names it is 13 header bytes plus one byte for the count 0, 14 in all.
  std::size_t size = header.size() + record::varint_size(names.size());
  for (const std::string& name : names) size += record::varint_size(name.size()) + name.size();
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.reserve(size);
  record::Writer w(out);
  w.varint(names.size());
  for (const std::string& name : names) {
    w.varint(name.size());
    w.raw(support::as_bytes(name));
  }
  return out;
}

support::Result<CollectionMeta> CollectionMeta::decode(std::span<const std::uint8_t> bytes) {
  record::Reader r(bytes);
  CollectionMeta meta;
  QIV_TRY(auto header, r.raw(meta.header.size()));
  std::copy(header.begin(), header.end(), meta.header.begin());
  // Every name takes at least its length byte.
  QIV_TRY(const std::size_t count, r.seq_len(1));
  meta.names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    QIV_TRY(const std::string_view name, r.str());
    // The reader gives views, so each name is copied here and the result does not depend on
    // `bytes` staying alive.
    meta.names.emplace_back(name);
  }
  return meta;
}

std::pair<CollectionMeta, std::vector<Hash>> Collection::into_parts() && {
  CollectionMeta meta;
  std::vector<Hash> hashes;
  meta.names.reserve(entries_.size());
  hashes.reserve(entries_.size());
  for (auto& [name, hash] : entries_) {
    meta.names.push_back(std::move(name));
    hashes.push_back(hash);
  }
  // The names were moved from above; clearing leaves an empty collection instead of entries with
  // unspecified names.
  entries_.clear();
  return {std::move(meta), std::move(hashes)};
}

namespace {

boost::asio::awaitable<support::Result<util::temp_tag::TempTag>> add(
    const api::Client& store, std::vector<std::uint8_t> bytes, BlobFormat format) {
  api::blobs::ImportBytes req{support::SharedBytes(std::move(bytes)), format,
                              api::proto::Scope::global()};
  auto progress = api::blobs::Blobs(store).add_bytes_impl(std::move(req));
  co_return co_await std::move(progress).temp_tag();
}

}  // namespace

boost::asio::awaitable<support::Result<util::temp_tag::TempTag>> Collection::store(
    const api::Client& store) const {
  // into_parts consumes its object, so this const method hands it a copy.
  auto [meta, hashes] = Collection(*this).into_parts();
  // The buffers are named: a temporary inside a co_await is destroyed twice
  // by g++ 12.
  std::vector<std::uint8_t> meta_bytes = meta.encode();
  auto meta_tag = co_await add(store, std::move(meta_bytes), BlobFormat::Raw);
  if (!meta_tag)
    co_return std::unexpected(
        std::move(meta_tag).error().context("failed to store the collection names"));
  std::vector<Hash> links;
  links.reserve(hashes.size() + 1);
  // The names blob takes index 0, which shifts entry i to link i + 1: three entries make four
  // links.
  links.push_back(meta_tag->hash());
  links.insert(links.end(), hashes.begin(), hashes.end());
  const HashSeq seq = HashSeq::from_iter(links);
  std::vector<std::uint8_t> root_bytes(seq.bytes().begin(), seq.bytes().end());
  auto root_tag = co_await add(store, std::move(root_bytes), BlobFormat::HashSeq);
  if (!root_tag)
    co_return std::unexpected(
        std::move(root_tag).error().context("failed to store the collection root"));
  // The root lists the metadata as entry 0 and keeps it alive from now on.
  { auto drop = std::move(*meta_tag); }
  co_return std::move(*root_tag);
}

// Reads just the root and the names blob. The named blobs are not fetched, so success does not
// show that the store holds them. `store` is used again after a suspension and must outlive the
// whole operation.
boost::asio::awaitable<support::Result<Collection>> Collection::load(const Hash& root,
                                                                     SimpleStore& store) {
  auto root_bytes = co_await store.load(root);
  if (!root_bytes)
    co_return std::unexpected(
        std::move(root_bytes).error().context("failed to load the collection root"));
  auto seq = HashSeq::try_from(std::move(*root_bytes));
  if (!seq) co_return std::unexpected(std::move(seq).error());
  if (seq->is_empty()) co_return support::fail("empty hash seq");
  auto meta_bytes = co_await store.load(*seq->get(0));
  if (!meta_bytes)
    co_return std::unexpected(
        std::move(meta_bytes).error().context("failed to load the collection names"));
  auto meta = CollectionMeta::decode(meta_bytes->span());
  if (!meta)
    co_return std::unexpected(
        std::move(meta).error().context("failed to decode the collection names"));
  // This check makes get(i + 1) below valid for each name: three names need four links, and the
  // last one read is index 3.
  if (meta->names.size() + 1 != seq->size())
    co_return support::fail("names and links length mismatch");
  std::vector<Entry> entries;
  entries.reserve(meta->names.size());
  for (std::size_t i = 0; i < meta->names.size(); ++i)
    entries.emplace_back(std::move(meta->names[i]), *seq->get(i + 1));
  co_return Collection(std::move(entries));
}

}  // namespace varrow_blobs::format::collection
