/*
 * Fetches one byte window of a stored hash sequence by starting a ranged export, waiting for its
 * pieces to be joined and paired with the blob's size, and passing on that pair or the error.
 */
#include "varrow-blobs/api/hash_seq_source.h"

namespace varrow_blobs::api::blobs {

Task<support::Result<HashSeqSource::Ranges>> StoreHashSeqSource::export_ranges(const Hash& hash,
                                                                               std::uint64_t start,
                                                                               std::uint64_t end) {
  auto progress = blobs_.export_ranges_with_opts(hash, ByteRanges::range(start, end));
  auto r = co_await std::move(progress).concatenate_with_size();
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Ranges{r->first, std::move(r->second)};
}

}  // namespace varrow_blobs::api::blobs
