/*
 * Checks the items of a progress stream one at a time against the order its kind allows. Each
 * `feed` visits the item, tests it against the remembered size and offsets, and answers true when
 * the stream is complete, false when more may follow, or the broken rule. The tests come before
 * the assignments, so a rejected item leaves the state as it was. The two data-carrying rule sets
 * work out on the size item where the data must end and pass their data to one shared check. No
 * rule set remembers that it has completed, so the reader has to stop at the first true.
 */
#include "varrow-blobs/api/proto/rules.h"

#include <fmt/format.h>

#include <limits>

#include "support/io_error.h"

namespace varrow_blobs::api::proto::rules {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Shared by the two data-carrying rule sets.
Fed feed_data(const std::optional<std::uint64_t>& size, std::uint64_t end, std::uint64_t& position,
              std::uint64_t offset, std::uint64_t len) {
  if (!size) return std::unexpected(Violation::DataBeforeSize);
  // Tested before the sum is formed: offset + len could wrap past 64 bits and then look like a
  // small, valid end.
  if (offset > kMax - len) return std::unexpected(Violation::DataPastSize);
  // Gaps are allowed, since the requested ranges may have holes; only stepping back or overlapping
  // is refused. With position 2048, an item at 4096 passes and one at 1024 does not.
  if (offset < position) return std::unexpected(Violation::DataOutOfOrder);
  if (offset + len > *size) return std::unexpected(Violation::DataPastSize);
  position = offset + len;
  // The item may reach beyond `end`, as long as it stays within the size. With size 5000 and end
  // 3000, an item of 1024 bytes at 2048 moves the position to 3072 and completes the stream.
  return position >= end;
}
}  // namespace

std::string_view to_string(Violation v) {
  switch (v) {
    case Violation::DataBeforeSize:
      return "data before the size";
    case Violation::SizeTwice:
      return "the size was sent twice";
    case Violation::DataOutOfOrder:
      return "data out of order";
    case Violation::DataPastSize:
      return "data past the size";
    case Violation::EmptyHashListed:
      return "the empty hash was listed";
    case Violation::EmptyHashRequested:
      return "a request for the empty hash";
    case Violation::BitfieldLostRanges:
      return "the bitfield lost ranges";
    case Violation::ProgressBeforeSize:
      return "progress before the size";
    case Violation::ProgressBackwards:
      return "progress went backwards";
    case Violation::ProgressPastSize:
      return "progress past the size";
    case Violation::DoneBeforeSize:
      return "done before the size";
    case Violation::CopyProgressAfterCopy:
      return "copy progress after the copy";
    case Violation::CopyDoneBeforeSize:
      return "copy done before the size";
    case Violation::CopyDoneAfterCopy:
      return "copy done after the copy";
    case Violation::OutboardProgressBeforeSize:
      return "outboard progress before the size";
  }
  // Reached only by a value that is no enumerator. The switch has no default label, so a compiler
  // can warn when a new violation lacks its text.
  return "unknown violation";
}

support::Error violation_error(std::string_view rules, Violation v) {
  return support::io_error(support::IoKind::InvalidData,
                           fmt::format("protocol violation in {}: {}", rules, to_string(v)));
}

Fed AddProgressRules::feed(const AddProgressItem& item) {
  namespace ap = add_progress;
  return std::visit(Overload{
                        [&](const ap::Size& s) -> Fed {
                          if (size) return std::unexpected(Violation::SizeTwice);
                          // Copy progress may arrive before the size, so offsets accepted without
                          // an upper bound are checked here: after progress 700, a size of 500 is
                          // refused.
                          if (copy_progress > s.size)
                            return std::unexpected(Violation::ProgressPastSize);
                          size = s.size;
                          return false;
                        },
                        [&](const ap::CopyProgress& p) -> Fed {
                          if (copy_done) return std::unexpected(Violation::CopyProgressAfterCopy);
                          // Repeating the same offset is fine; only a smaller one counts as going
                          // backwards.
                          if (p.offset < copy_progress)
                            return std::unexpected(Violation::ProgressBackwards);
                          if (size && p.offset > *size)
                            return std::unexpected(Violation::ProgressPastSize);
                          copy_progress = p.offset;
                          return false;
                        },
                        [&](const ap::CopyDone&) -> Fed {
                          if (copy_done) return std::unexpected(Violation::CopyDoneAfterCopy);
                          if (!size) return std::unexpected(Violation::CopyDoneBeforeSize);
                          copy_done = true;
                          return false;
                        },
                        [&](const ap::OutboardProgress& p) -> Fed {
                          if (!size) return std::unexpected(Violation::OutboardProgressBeforeSize);
                          if (p.offset < outboard_progress)
                            return std::unexpected(Violation::ProgressBackwards);
                          if (p.offset > *size) return std::unexpected(Violation::ProgressPastSize);
                          outboard_progress = p.offset;
                          // Outboard progress implies that the copy is over, so a stream may leave
                          // out the copy-done item. Once this is set, a later copy progress or
                          // copy done is a violation.
                          copy_done = true;
                          return false;
                        },
                        [&](const ap::Done&) -> Fed {
                          // Only the size is required here. Done is accepted without a copy-done
                          // item or any progress, and the offsets need not have reached the size.
                          if (!size) return std::unexpected(Violation::DoneBeforeSize);
                          return true;
                        },
                        [&](const ap::Error&) -> Fed { return true; },
                    },
                    item);
}

Fed ExportPathRules::feed(const ExportProgressItem& item) {
  namespace ep = export_progress;
  return std::visit(Overload{
                        [&](const ep::Size& s) -> Fed {
                          if (size) return std::unexpected(Violation::SizeTwice);
                          size = s.size;
                          return false;
                        },
                        [&](const ep::CopyProgress& p) -> Fed {
                          if (!size) return std::unexpected(Violation::ProgressBeforeSize);
                          if (p.offset < progress)
                            return std::unexpected(Violation::ProgressBackwards);
                          if (p.offset > *size) return std::unexpected(Violation::ProgressPastSize);
                          progress = p.offset;
                          return false;
                        },
                        [&](const ep::Done&) -> Fed {
                          if (!size) return std::unexpected(Violation::DoneBeforeSize);
                          return true;
                        },
                        [&](const ep::Error&) -> Fed { return true; },
                    },
                    item);
}

Fed ExportRangesRules::feed(const ExportRangesItem& item) {
  namespace er = export_ranges;
  return std::visit(Overload{
                        [&](const er::Size& s) -> Fed {
                          if (size) return std::unexpected(Violation::SizeTwice);
                          size = s.size;
                          // Ranges beyond the blob yield no data, so the end comes from what is
                          // left after clipping. For 100..200 and 500..900 with size 600, the last
                          // boundary is 600.
                          const auto within = ranges & ByteRanges::range(0, s.size);
                          auto b = within.boundaries();
                          end = b.empty() ? 0 : b.back();
                          position = 0;
                          // With nothing to send, no data item would ever report completion, so
                          // the size item itself completes the stream.
                          return end == 0;
                        },
                        [&](const er::Data& d) -> Fed {
                          return feed_data(size, end, position, d.offset, d.data.size());
                        },
                        [&](const er::Error&) -> Fed { return true; },
                    },
                    item);
}

ExportBaoRules::ExportBaoRules(const ChunkRanges& ranges) {
  auto b = ranges.boundaries();
  if (b.empty()) {
    limit = 0;
  } else if (b.size() % 2 == 1) {
    // Boundaries alternate between start and end, so an odd count means the last range has no end.
    // The limit is then left to the blob's size.
    limit = kMax;
  } else {
    const std::uint64_t last = b.back();
    // Boundaries count chunks of 1024 bytes. Chunks 0..3 give a limit of 3072; from 2^54 chunks on
    // the product would not fit in 64 bits, so the limit saturates.
    limit = last > (std::uint64_t{1} << 54) - 1 ? kMax : last * 1024;
  }
}

Fed ExportBaoRules::feed(const BaoItem& item) {
  return std::visit(Overload{
                        [&](const bao_item::Size& s) -> Fed {
                          if (size) return std::unexpected(Violation::SizeTwice);
                          size = s.size;
                          // The last chunk may be short: a limit of 3072 with size 2500 ends at
                          // 2500. Unlike the byte ranges above, a request wholly past the size
                          // gets the size as its end, not 0.
                          end = std::min(s.size, limit);
                          position = 0;
                          return end == 0;
                        },
                        [&](const BaoParent&) -> Fed {
                          // Parents carry hashes, not data: they need the size first but neither
                          // move the position nor complete the stream.
                          if (!size) return std::unexpected(Violation::DataBeforeSize);
                          return false;
                        },
                        [&](const BaoLeaf& l) -> Fed {
                          return feed_data(size, end, position, l.offset, l.data.size());
                        },
                        [&](const bao_item::Error&) -> Fed { return true; },
                        [&](const bao_item::Done&) -> Fed { return true; },
                    },
                    item);
}

Fed ListBlobsRules::feed(const store::fs::meta::ListBlobsItem& item) {
  if (const auto* h = std::get_if<Hash>(&item); h && *h == Hash::empty())
    return std::unexpected(Violation::EmptyHashListed);
  // No item completes this stream; the reader learns of its end from the channel.
  return false;
}

}  // namespace varrow_blobs::api::proto::rules
