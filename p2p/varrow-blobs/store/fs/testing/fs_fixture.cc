/*
 * Builds throwaway store folders and reproducible blobs for tests. A TempStore makes its two
 * folders under a randomly numbered root and deletes the tree when it is destroyed. make_blob
 * pairs generated bytes with their outboard; Blob::items walks the tree over that data to give
 * parents and leaves in pre-order, and batch describes the same truncated ranges as a bitfield.
 */
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "support/testing/xorshift.h"

namespace varrow_blobs::store::fs::testing {

// root_ is declared before handles_ in the class, so it is already set when the handles'
// PathOptions are built from it.
TempStore::TempStore()
    : root_(std::filesystem::temp_directory_path() / fmt::format("h15-fs-{}", std::random_device{}())),
      handles_(delete_set::pair(std::make_shared<PathOptions>(PathOptions{root_ / "data", root_ / "temp"}))) {
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "temp");
  options = std::make_shared<options::Options>();
  options->path = PathOptions{root_ / "data", root_ / "temp"};
}

TempStore::~TempStore() {
  // With an error code, a failed removal is dropped instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

boost::asio::awaitable<void> drop_last_handle(FsStore store) {
  // Taken before the move, which leaves `store` without its handle; the inner scope then ends that
  // handle so the wait does not hold it.
  auto stopped = store.stopped();
  { auto gone = std::move(store); }
  co_await std::move(stopped);
}

std::vector<std::uint8_t> blob_bytes(std::uint64_t size, std::uint8_t seed) {
  // The sum is an unsigned int, so seed 255 gives 256, not 0, and the product is nonzero for every
  // seed.
  return support::testing::xorshift_bytes<std::vector<std::uint8_t>>(static_cast<std::size_t>(size),
                                                                      0x9e3779b9u * (seed + 1u));
}

Blob make_blob(std::uint64_t size, std::uint8_t seed) {
  Blob b{blob_bytes(size, seed), {}};
  b.ob = bao::compute_outboard(b.data);
  return b;
}

std::vector<bao_file::BaoContentItem> Blob::items(const bao::ChunkRanges& chunks) const {
  const bao::BaoTree tree(data.size());
  bao::PreOrderWalk walk(tree, tree.truncate(chunks));
  std::vector<bao_file::BaoContentItem> out;
  while (auto item = walk.next()) {
    if (item->kind == bao::TreeItem::Kind::Parent) {
      bao_file::BaoParent p{item->node, {}};
      // The outboard holds its pairs in pre-order, so the parent at position 2 starts at byte 2 *
      // kPairSize.
      std::copy_n(ob.outboard.begin() + static_cast<std::ptrdiff_t>(item->pre_order * bao::kPairSize), bao::kPairSize,
                  p.pair.begin());
      out.emplace_back(p);
    } else {
      out.emplace_back(bao_file::BaoLeaf{
          item->offset, support::SharedBytes::copy_of(std::span(data).subspan(item->offset, item->len))});
    }
  }
  return out;
}

api::proto::bitfield::Bitfield Blob::batch(const bao::ChunkRanges& chunks) const {
  const bao::BaoTree tree(data.size());
  return api::proto::bitfield::Bitfield(tree.truncate(chunks), data.size());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace varrow_blobs::store::fs::testing
