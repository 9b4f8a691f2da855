/*
 * Lands batches of verified Bao items in a blob's storage and carries that storage from absent
 * through partial to complete. BaoFileStorage::write_batch picks the path by state: items are
 * written first, then the bitfield is updated, and a complete bitfield leads to into_complete,
 * which keeps data and outboard inline or in files by the configured limits. A memory storage
 * lives only within one batch, ending either complete or persisted to files.
 * PartialFileStorage::load reopens those files later and, without a readable bitfield, verifies
 * them against the hash.
 */
#include "varrow-blobs/store/fs/bao_file.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/cv.h"

namespace varrow_blobs::store::fs::bao_file {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::bao_file";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Empty bytes stand for a blob that needs no outboard; both into_complete methods store exactly
// that for a tree with fewer than two groups.
meta::OutboardLocation outboard_location_of(const OutboardMemOrFile& o) {
  if (std::holds_alternative<File>(o)) return meta::OutboardLocation::owned();
  const auto& bytes = std::get<support::SharedBytes>(o);
  return bytes.empty() ? meta::OutboardLocation::not_needed() : meta::OutboardLocation::inline_outboard(bytes);
}

meta::DataLocation data_location_of(const DataMemOrFile& d) {
  if (auto* f = std::get_if<FileAndSize>(&d)) return meta::DataLocation::owned(f->size);
  return meta::DataLocation::inline_data(std::get<support::SharedBytes>(d));
}

EntryState complete_entry(const CompleteStorage& c) {
  return EntryState::complete(data_location_of(c.data), outboard_location_of(c.outboard));
}

// The size goes into the entry only once the bitfield has validated it; until then the entry is
// partial with no size.
std::optional<EntryState> partial_entry(const Bitfield& b) {
  return EntryState::partial(b.is_validated() ? std::optional<std::uint64_t>(b.size()) : std::nullopt);
}

// Writes every piece of a memory file at its own offset.
support::Status write_pieces(const store::util::SparseMemFile& mem, const File& file) {
  // Gaps between pieces are skipped, not filled, so a sparse memory file costs only the writes for
  // what it holds.
  for (const auto& p : mem.pieces()) QIV_TRY_VOID(file.write_all_at(p.offset, p.bytes));
  return {};
}

// Verifies the subtree of `count` groups from group `start` against
// `expected`, descending only below parents that check out, so that a
// large blob with little data costs little.
void verify_subtree(const bao::BaoTree& tree, const File& data, const File& outboard, std::uint64_t start,
                    std::uint64_t count, const bao::Digest& expected, bool is_root, bao::ChunkRanges& out,
                    std::vector<std::uint8_t>& buf) {
  // A single group ends the descent. Its flag `is_root` is still true only when the whole blob is
  // one group, because both recursive calls pass false.
  if (count == 1) {
    const std::uint64_t len = tree.group_len(start);
    // The buffer is shared by all groups, so it is zeroed each time; otherwise a short read would
    // leave bytes of the previous group in the check.
    buf.assign(static_cast<std::size_t>(len), 0);
    // Missing bytes stay zero and simply fail the check.
    if (!data.read_at(start * bao::kGroupSize, buf)) return;
    if (bao::group_cv(buf, start * bao::kGroupChunks, is_root) == expected) {
      const std::uint64_t first = start * bao::kGroupChunks;
      // The last group may hold fewer chunks than a full one, so the range is cut at the tree's
      // chunk count.
      out |= bao::ChunkRanges::range(first, std::min(first + bao::kGroupChunks, tree.chunks()));
    }
    return;
  }
  // The left half takes the largest power of two below `count`, the right half the rest. For 5
  // groups the level is 3, so left gets 4 and right 1; for 4 groups the level is 2 and both get 2.
  const unsigned level = bao::ceil_log2(count);
  const std::uint64_t left = std::uint64_t{1} << (level - 1);
  std::array<std::uint8_t, bao::kPairSize> pair{};
  // A failed read or a pair that does not match drops the whole subtree: without a verified pair
  // there is nothing to check the children against.
  if (!outboard.read_at(tree.pre_order_index(start, level) * bao::kPairSize, pair)) return;
  if (bao::parent_cv(pair.data(), is_root) != expected) return;
  bao::Digest l, r;
  std::memcpy(l.data(), pair.data(), 32);
  std::memcpy(r.data(), pair.data() + 32, 32);
  verify_subtree(tree, data, outboard, start, left, l, false, out, buf);
  verify_subtree(tree, data, outboard, start + left, count - left, r, false, out, buf);
}

std::uint64_t read_last_size(const File& sizes) {
  // Zero stands for "no size known": the file is missing a whole record or cannot be read.
  auto len = sizes.length();
  if (!len || *len < 8) return 0;
  std::array<std::uint8_t, 8> le{};
  // Rounds down to whole 8-byte records, so a torn one at the end is passed over. A file of 20
  // bytes gives (20 / 8 - 1) * 8 = 8, and bytes 8 to 15 are read.
  if (!sizes.read_exact_at((*len / 8 - 1) * 8, le)) return 0;
  std::uint64_t v = 0;
  // The record is little-endian, so the loop starts at the highest byte and shifts down to the
  // lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | le[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

// Takes the node's level from its trailing one bits and its first group from the remaining bits,
// then asks the tree for that parent's pre-order place. Both write_batch methods skip a parent for
// which this gives none.
std::optional<std::uint64_t> pair_offset(const bao::TreeNode& node, std::uint64_t size) {
  const unsigned level = static_cast<unsigned>(std::countr_one(node.n));
  // Leaves carry no pair; levels this high cannot occur in a 64-bit tree.
  if (level == 0 || level >= 60) return std::nullopt;
  // Node 5 is binary 101, so its level is 1 and it starts at group (5 + 1 - 2) / 2 = 2. Its right
  // half would be group 3, so a blob of three groups has no such parent.
  const std::uint64_t start = (node.n + 1 - (std::uint64_t{1} << level)) / 2;
  const bao::BaoTree tree(size);
  // A parent exists only when its right half holds a group.
  if (start + (std::uint64_t{1} << (level - 1)) >= tree.groups()) return std::nullopt;
  return tree.pre_order_index(start, level) * bao::kPairSize;
}

std::uint64_t CompleteStorage::size() const {
  if (auto* f = std::get_if<FileAndSize>(&data)) return f->size;
  return std::get<support::SharedBytes>(data).size();
}

// ---- PartialMemStorage ----

support::Status PartialMemStorage::write_batch(std::uint64_t batch_size, std::span<const BaoContentItem> items) {
  for (const auto& item : items) {
    if (auto* leaf = std::get_if<BaoLeaf>(&item)) {
      // Keeps the size record that belongs to the highest leaf offset seen. After leaves at 0 and
      // 32768, one at 16384 leaves it alone, while another at 32768 replaces it.
      if (leaf->offset >= size.offset) size = {leaf->offset, batch_size};
      QIV_TRY_VOID(data.write_at(leaf->offset, leaf->data.span()));
    } else {
      const auto& parent = std::get<BaoParent>(item);
      if (auto off = pair_offset(parent.node, batch_size)) QIV_TRY_VOID(outboard.write_at(*off, parent.pair));
    }
  }
  return {};
}

support::Result<PartialFileStorage> PartialMemStorage::persist(const StoreContext& ctx) && {
  const auto& paths = ctx.options->path;
  // Protection covers all four parts and comes before the first file is opened. The bitfield is
  // included although this method does not write its file.
  ctx.protect.protect(ctx.hash,
                      {BaoFilePart::Outboard, BaoFilePart::Data, BaoFilePart::Sizes, BaoFilePart::Bitfield});
  QIV_TRY(File d, File::open_rw_create(paths.data_file(ctx.hash)));
  QIV_TRY(File o, File::open_rw_create(paths.outboard_file(ctx.hash)));
  QIV_TRY(File s, File::open_rw_create(paths.sizes_file(ctx.hash)));
  QIV_TRY_VOID(write_pieces(data, d));
  QIV_TRY_VOID(write_pieces(outboard, o));
  QIV_TRY_VOID(size.persist(s));
  if (ctx.options->sync) {
    QIV_TRY_VOID(d.sync_all());
    QIV_TRY_VOID(o.sync_all());
    QIV_TRY_VOID(s.sync_all());
    // Syncing a file does not by itself make its directory entry durable, so the directory follows
    // once all three files are synced.
    QIV_TRY_VOID(util::sync_dir(paths.data_path));
  }
  // The bitfield is moved out, not copied, so this memory storage must not be used afterwards;
  // callers go on with the returned one.
  return PartialFileStorage{std::move(bitfield), std::move(d), std::move(o), std::move(s)};
}

support::Result<std::pair<CompleteStorage, EntryState>> PartialMemStorage::into_complete(
    const StoreContext& ctx) && {
  const auto& opts = *ctx.options;
  // The size is taken from the bitfield, so callers must have found it complete before coming
  // here.
  const std::uint64_t s = bitfield.size();
  const bao::BaoTree tree(s);
  bool wrote_file = false;
  CompleteStorage out;
  // The limit itself still counts as inline: only data larger than it goes to a file. The outboard
  // is decided separately below, so one can be inline while the other is a file.
  if (s > opts.inline_limits.max_data_inlined) {
    QIV_TRY(File f, File::open_rw_create(opts.path.data_file(ctx.hash)));
    QIV_TRY_VOID(write_pieces(data, f));
    if (opts.sync) QIV_TRY_VOID(f.sync_all());
    out.data = FileAndSize{std::move(f), s};
    wrote_file = true;
  } else {
    out.data = support::SharedBytes(data.to_vec(s));
  }
  if (tree.outboard_size() > opts.inline_limits.max_outboard_inlined) {
    QIV_TRY(File f, File::open_rw_create(opts.path.outboard_file(ctx.hash)));
    QIV_TRY_VOID(write_pieces(outboard, f));
    if (opts.sync) QIV_TRY_VOID(f.sync_all());
    out.outboard = std::move(f);
    wrote_file = true;
  } else if (tree.groups() >= 2) {
    // Only a tree of two or more groups has parents, hence pairs to keep. A single group is
    // checked against the hash directly.
    out.outboard = support::SharedBytes(outboard.to_vec(tree.outboard_size()));
  } else {
    out.outboard = support::SharedBytes();
  }
  if (wrote_file && opts.sync) QIV_TRY_VOID(util::sync_dir(opts.path.data_path));
  // The entry must be built before `out` is moved into the result, as it reads the storage's
  // locations and bytes.
  EntryState entry = complete_entry(out);
  return std::pair{std::move(out), std::move(entry)};
}

// ---- PartialFileStorage ----

support::Result<PartialFileStorage> PartialFileStorage::load(const Hash& hash, const Options& options) {
  const auto& paths = options.path;
  QIV_TRY(File d, File::open_rw_create(paths.data_file(hash)));
  QIV_TRY(File o, File::open_rw_create(paths.outboard_file(hash)));
  QIV_TRY(File s, File::open_rw_create(paths.sizes_file(hash)));
  const auto bitfield_path = paths.bitfield_file(hash);
  auto read = util::read_checksummed_and_truncate(bitfield_path, options.sync);
  Bitfield bitfield;
  // An unreadable bitfield is not an error here. Rebuilding yields some bitfield whatever the
  // files hold, so past this point load cannot fail.
  if (read) {
    bitfield = std::move(*read);
  } else {
    QIV_TRACE(kTarget, "failed to read bitfield for {} at {}: {}", hash.to_hex(), bitfield_path.string(),
              read.error());
    QIV_TRACE(kTarget, "reconstructing bitfield from outboard");
    bitfield = rebuild_bitfield(hash, d, o, s);
    QIV_INFO(kTarget, "reconstructed range is {}", bitfield.ranges());
  }
  return PartialFileStorage{std::move(bitfield), std::move(d), std::move(o), std::move(s)};
}

Bitfield rebuild_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes) {
  // The recorded size is taken as it stands and fixes the shape of the tree. The descent then
  // starts from the blob's hash as the expected root value, so a group is marked present only when
  // every parent above it checks out too.
  const std::uint64_t size = read_last_size(sizes);
  const bao::BaoTree tree(size);
  bao::ChunkRanges ranges;
  std::vector<std::uint8_t> buf;
  bao::Digest root;
  std::memcpy(root.data(), hash.as_bytes().data(), 32);
  verify_subtree(tree, data, outboard, 0, tree.groups(), root, true, ranges, buf);
  return Bitfield(std::move(ranges), size);
}

support::Status PartialFileStorage::write_batch(std::uint64_t batch_size, std::span<const BaoContentItem> items) {
  for (const auto& item : items) {
    if (auto* leaf = std::get_if<BaoLeaf>(&item)) {
      QIV_TRACE(kTarget, "write_batch f={} o={} l={}", data.fd(), leaf->offset, leaf->data.size());
      QIV_TRY_VOID(data.write_all_at(leaf->offset, leaf->data.span()));
      // Each leaf also leaves a size record. rebuild_bitfield has no other source for the blob's
      // size when the bitfield cannot be read.
      QIV_TRY_VOID((util::SizeInfo{leaf->offset, batch_size}.persist(sizes)));
    } else {
      const auto& parent = std::get<BaoParent>(item);
      if (auto off = pair_offset(parent.node, batch_size)) QIV_TRY_VOID(outboard.write_all_at(*off, parent.pair));
    }
  }
  return {};
}

support::Status PartialFileStorage::write_bitfield(const std::filesystem::path& path, bool sync) const {
  // With `sync`, the contents reach the disk before the bitfield is written. In the other order a
  // crash could leave a bitfield claiming ranges whose bytes were lost.
  if (sync) {
    QIV_TRY_VOID(data.sync_all());
    QIV_TRY_VOID(outboard.sync_all());
    QIV_TRY_VOID(sizes.sync_all());
  }
  QIV_TRACE(kTarget, "writing bitfield {} to {}", bitfield.debug(), path.string());
  return util::write_checksummed(path, bitfield);
}

support::Result<std::pair<CompleteStorage, EntryState>> PartialFileStorage::into_complete(
    std::uint64_t s, const Options& options) && {
  const bao::BaoTree tree(s);
  CompleteStorage out;
  // The data is already in its file, so large data merely keeps that file open, while small data
  // is read back into memory and the handle closed. Closing does not remove the file from disk.
  if (s > options.inline_limits.max_data_inlined) {
    if (options.sync) QIV_TRY_VOID(data.sync_all());
    out.data = FileAndSize{std::move(data), s};
  } else {
    QIV_TRY(auto bytes, read_to_end(data, s));
    out.data = support::SharedBytes(std::move(bytes));
    data.close();
  }
  const std::uint64_t o = tree.outboard_size();
  if (o > options.inline_limits.max_outboard_inlined) {
    if (options.sync) QIV_TRY_VOID(outboard.sync_all());
    out.outboard = std::move(outboard);
  } else if (tree.groups() > 1) {
    QIV_TRY(auto bytes, read_to_end(outboard, o));
    QIV_TRACE(kTarget, "read outboard from file: {}", bytes.size());
    out.outboard = support::SharedBytes(std::move(bytes));
    outboard.close();
  } else {
    out.outboard = support::SharedBytes();
    outboard.close();
  }
  // Size records serve only a partial blob; from here on the size is held by the complete storage
  // and its entry.
  sizes.close();
  EntryState entry = complete_entry(out);
  return std::pair{std::move(out), std::move(entry)};
}

support::Result<std::vector<std::uint8_t>> read_to_end(const File& file, std::uint64_t max) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> piece{};
  while (out.size() < max) {
    // Never asks for more than is left: with `max` 5000 the first read wants 4096 bytes and the
    // second 904. A file that ends early gives fewer bytes and no error, so callers needing an
    // exact length must check it.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), max - out.size()));
    const ssize_t r = ::pread(file.fd(), piece.data(), want, static_cast<off_t>(out.size()));
    if (r < 0) return support::fail(support::Error::from_errno(errno));
    if (r == 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + r);
  }
  return out;
}

support::Result<File> open_external(std::span<const std::filesystem::path> paths) {
  if (paths.empty()) return support::fail(support::io_error(support::IoKind::Other, "no external data path"));
  // Holds the error to report if no path opens. With ENOENT, EACCES, ENOENT in turn, the second
  // replaces the first and the third changes nothing, so EACCES is returned. The check for an
  // empty list above guarantees that it is set at the end.
  std::optional<support::Error> remembered;
  for (const auto& p : paths) {
    auto f = File::open_read(p);
    if (f) return f;
    QIV_DEBUG(kTarget, "failed to open external data file {}: {}", p.string(), f.error());
    // A missing copy says less than one that exists but cannot be read.
    if (!remembered || os_errno(*remembered) == ENOENT) remembered = std::move(f).error();
  }
  return support::fail(std::move(*remembered));
}

// ---- BaoFileStorage ----

support::Result<std::pair<BaoFileStorage, std::optional<EntryState>>> BaoFileStorage::write_batch(
    BaoFileStorage storage, std::span<const BaoContentItem> items, const Bitfield& batch, const StoreContext& ctx) {
  using R = std::pair<BaoFileStorage, std::optional<EntryState>>;
  auto& st = storage.state_;
  if (std::holds_alternative<Poisoned>(st)) {
    return support::fail(support::io_error(support::IoKind::Other, "poisoned storage"));
  }
  if (std::holds_alternative<Initial>(st) || std::holds_alternative<Loading>(st) ||
      std::holds_alternative<CompleteStorage>(st)) {
    // In these states the batch is dropped without an error: the storage comes back as it was and
    // no entry is due.
    return R{std::move(storage), std::nullopt};
  }
  if (std::holds_alternative<Absent>(st)) st = PartialMemStorage{};
  const std::uint64_t limit = ctx.options->inline_limits.max_data_inlined;

  if (auto* mem = std::get_if<PartialMemStorage>(&st)) {
    // Stays unset when the batch has only parents, which therefore never force the step to files
    // by themselves.
    std::optional<std::uint64_t> max_end;
    for (const auto& item : items) {
      if (auto* leaf = std::get_if<BaoLeaf>(&item)) {
        // Checked before the sum is formed, since a wrapped end would look small and slip under
        // the limit.
        if (leaf->data.size() > UINT64_MAX - leaf->offset) die("u64 overflow for leaf end");
        const std::uint64_t end = leaf->offset + leaf->data.size();
        max_end = std::max(max_end.value_or(0), end);
      }
    }
    // A batch reaching past the inline limit skips memory and goes straight to files. With a limit
    // of 16384, a leaf of 16384 bytes at offset 16384 ends at 32768 and takes this path, whereas
    // the same leaf at offset 0 does not.
    if (max_end && *max_end > limit) {
      QIV_TRY(PartialFileStorage file, std::move(*mem).persist(ctx));
      QIV_TRY_VOID(file.write_batch(batch.size(), items));
      // The bitfield is updated only after the write succeeded, so it does not claim ranges that
      // failed to land.
      file.bitfield.update(batch);
      if (file.bitfield.is_complete()) {
        const std::uint64_t s = file.bitfield.size();
        QIV_TRY(auto done, std::move(file).into_complete(s, *ctx.options));
        return R{BaoFileStorage(std::move(done.first)), std::move(done.second)};
      }
      auto entry = partial_entry(file.bitfield);
      return R{BaoFileStorage(std::move(file)), std::move(entry)};
    }
    QIV_TRY_VOID(mem->write_batch(batch.size(), items));
    mem->bitfield.update(batch);
    if (mem->bitfield.is_complete()) {
      QIV_TRY(auto done, std::move(*mem).into_complete(ctx));
      return R{BaoFileStorage(std::move(done.first)), std::move(done.second)};
    }
    // A partial blob never stays in memory between batches.
    QIV_TRY(PartialFileStorage file, std::move(*mem).persist(ctx));
    // Built before `file` is moved into the result on the next line.
    auto entry = partial_entry(file.bitfield);
    return R{BaoFileStorage(std::move(file)), std::move(entry)};
  }

  auto& file = std::get<PartialFileStorage>(st);
  if (auto w = file.write_batch(batch.size(), items); !w) return std::unexpected(std::move(w).error());
  const auto change = file.bitfield.update(batch);
  if (file.bitfield.is_complete()) {
    // into_complete derives the tree, the inline decision and the read lengths from this size, so
    // going on with an unvalidated one is ruled out by aborting.
    if (!file.bitfield.is_validated()) die("complete bitfield without a validated size");
    const std::uint64_t s = file.bitfield.size();
    QIV_TRY(auto done, std::move(file).into_complete(s, *ctx.options));
    return R{BaoFileStorage(std::move(done.first)), std::move(done.second)};
  }
  // Metadata needs a new entry only at the batch that first validates the size. Later partial
  // batches return none, which spares the caller a metadata update for each.
  if (change.kind == Bitfield::Update::Kind::Major && !change.before.validated && change.after.validated) {
    return R{std::move(storage), EntryState::partial(change.after.size)};
  }
  return R{std::move(storage), std::nullopt};
}

Bitfield BaoFileStorage::bitfield() const {
  return std::visit(
      [](const auto& s) -> Bitfield {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Initial>) {
          die("initial storage should not be used");
        } else if constexpr (std::is_same_v<T, Loading>) {
          die("loading storage should not be used");
        } else if constexpr (std::is_same_v<T, Poisoned>) {
          die("poisoned storage should not be used");
        } else if constexpr (std::is_same_v<T, Absent>) {
          // Nothing is stored for an absent blob, so it answers with a default bitfield; a
          // complete one has none stored either and derives it from its size. Both partial states
          // share the last branch.
          return Bitfield();
        } else if constexpr (std::is_same_v<T, CompleteStorage>) {
          return Bitfield::complete(s.size());
        } else {
          return s.bitfield;
        }
      },
      state_);
}

}  // namespace varrow_blobs::store::fs::bao_file
