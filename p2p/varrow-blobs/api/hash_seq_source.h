// The local store as LazyHashSeq reads it: windows of a stored hash
// sequence fetched with the store client's byte-range export and checked by
// that export's stream rules. The one road from a hash sequence in the store
// to its entries, for whoever walks one (the remote fetch, the provider).
//
// A cheap value; belongs to the task of the LazyHashSeq that uses it.
#pragma once

#include "varrow-blobs/api/blobs.h"
#include "varrow-blobs/hashseq.h"

namespace varrow_blobs::api::blobs {

class StoreHashSeqSource final : public HashSeqSource {
 public:
  explicit StoreHashSeqSource(Blobs blobs) : blobs_(std::move(blobs)) {}
  // The bytes in [start, end) that lie below the blob's size, with the
  // size; a window past the end is empty. Fails with a RequestError.
  Task<support::Result<Ranges>> export_ranges(const Hash& hash, std::uint64_t start,
                                              std::uint64_t end) override;

 private:
  Blobs blobs_;
};

}  // namespace varrow_blobs::api::blobs
