/*
 * Turns complete entries that depend on owned files back into partial ones, inside a write
 * transaction that the caller commits. It first reads the whole blobs table into memory, then
 * handles the entries one by one. For a demoted entry the files are written and flushed before its
 * rows change, and the data folder is flushed once at the end. The first error ends the run with
 * the rows changed so far still uncommitted in the caller's transaction.
 */
#include "varrow-blobs/store/fs/meta/recovery.h"

#include <cerrno>

#include <unistd.h>

#include "support/log.h"
#include "varrow-blobs/store/fs/meta/entry_state.h"
#include "varrow-blobs/store/fs/meta/error.h"

namespace varrow_blobs::store::fs::meta::recovery {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::meta::recovery";

// Gives three layers: the actor's error, then the context text, then the cause from the file
// system.
support::Error file_step(std::string_view context, support::Error cause) {
  return other(support::Error(std::string(context)).caused_by(std::move(cause)));
}

// Writes `bytes` at `offset` of a file it creates or truncates, and forces
// it to the device.
support::Status write_file(const std::filesystem::path& path, Bytes bytes, std::uint64_t offset,
                           std::string_view writing, std::string_view flushing, const Flush& flush) {
  auto f = File::create(path);
  if (!f) return support::fail(file_step(writing, std::move(f).error()));
  if (auto w = f->write_all_at(offset, bytes); !w) return support::fail(file_step(writing, std::move(w).error()));
  if (auto s = flush(*f); !s) return support::fail(file_step(flushing, std::move(s).error()));
  return {};
}

// Expects a complete entry whose data is not external and which has at least one part outside the
// database. At most one inline part is therefore written out: the data if it is inline, otherwise
// an inline outboard.
support::Status demote(Tables& t, const PathOptions& paths, const Hash& hash, const EntryState& e,
                       const Flush& flush) {
  std::uint64_t size = e.data.size;
  if (e.data.kind == DataLocation::Kind::Inline) {
    QIV_TRY(auto data, inline_part(t, t.h.inline_data, hash));
    // For inline data the length of the stored payload decides, not the size in the entry.
    size = data.size();
    QIV_TRY_VOID(write_file(paths.data_file(hash), data, 0, "writing data", "flushing data", flush));
  } else if (e.outboard.kind == OutboardLocation::Kind::Inline) {
    QIV_TRY(auto ob, inline_part(t, t.h.inline_outboard, hash));
    QIV_TRY_VOID(write_file(paths.outboard_file(hash), ob, 0, "writing outboard", "flushing outboard", flush));
  }
  {
    auto f = File::create(paths.sizes_file(hash));
    if (!f) return support::fail(file_step("creating sizes", std::move(f).error()));
    // The sizes file has one 8-byte slot for each 16384 bytes of data, and only the last slot is
    // written. A size of 40000 gives 39999 / 16384 = 2, so offset 16; 16384 still gives offset 0.
    // Zero is handled apart because size - 1 would wrap around.
    const std::uint64_t offset = size == 0 ? 0 : 8 * ((size - 1) / 16384);
    std::uint8_t le[8];
    // Little-endian whatever the host: 40000 is 0x9C40 and is stored as 40 9C followed by six zero
    // bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
    if (auto w = f->write_all_at(offset, le); !w) return support::fail(file_step("writing sizes", std::move(w).error()));
    if (auto s = flush(*f); !s) return support::fail(file_step("flushing sizes", std::move(s).error()));
  }
  if (auto r = remove_if_exists(paths.bitfield_file(hash)); !r)
    return support::fail(other(support::Error("removing a bitfield").caused_by(std::move(r).error())));
  // Both rows are removed without asking which exists, as removing an absent key succeeds. This
  // comes after the file writes, which needed the payloads.
  QIV_TRY_VOID(t.remove(t.h.inline_data, hash.as_bytes()));
  QIV_TRY_VOID(t.remove(t.h.inline_outboard, hash.as_bytes()));
  auto bytes = EntryState::partial(size).encode();
  QIV_TRY_VOID(t.insert(t.h.blobs, hash.as_bytes(), *bytes));
  return {};
}

}  // namespace

support::Result<std::vector<std::uint8_t>> inline_part(const Tables& t, MDB_dbi table, const Hash& hash) {
  QIV_TRY(auto row, t.get(table, hash.as_bytes()));
  if (!row) return support::fail(inconsistent("inline part missing for " + hash.to_hex()));
  // Copied, because a view into LMDB's map is valid only until the next write in the transaction,
  // and demote goes on to write.
  return std::vector<std::uint8_t>(row->begin(), row->end());
}

support::Status remove_if_exists(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so a recovery that was cut short can run again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(support::Error::from_errno(errno));
  return {};
}

support::Status flush_to_device(const File& f) { return f.sync_all(); }

support::Result<RecoveryReport> recover(Tables& t, const PathOptions& paths, const Flush& flush) {
  std::vector<std::pair<Hash, EntryState>> entries;
  // Entries are collected before any is handled, since demote changes this same table and must not
  // do so under the scan's open cursor.
  QIV_TRY_VOID(t.scan(t.h.blobs, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    auto e = EntryState::decode(v);
    if (k.size() != Hash::kSize || !e) {
      // Outside damage: such a row names no files we could check, and
      // dropping it would lose what is left of the entry.
      QIV_WARN(kTarget, "blobs row {} does not decode; left as it is", support::hex_encode(k));
      return true;
    }
    // The key length was checked above, so the copy fills the fixed-size array exactly.
    Hash::Bytes b;
    std::copy(k.begin(), k.end(), b.begin());
    entries.emplace_back(Hash(b), std::move(*e));
    return true;
  }));
  RecoveryReport report;
  for (const auto& [hash, e] : entries) {
    // A partial entry keeps its row and loses only its bitfield file; it is counted even if there
    // was no such file.
    if (!e.is_complete()) {
      if (auto r = remove_if_exists(paths.bitfield_file(hash)); !r)
        return support::fail(other(support::Error("removing a bitfield").caused_by(std::move(r).error())));
      ++report.partial;
      continue;
    }
    if (e.data.kind == DataLocation::Kind::External) {
      ++report.external;
      continue;
    }
    // With inline data and no owned outboard there is no owned file to check, so the entry stays
    // complete and is not counted.
    if (e.data.kind == DataLocation::Kind::Inline && e.outboard.kind != OutboardLocation::Kind::Owned) continue;
    QIV_TRY_VOID(demote(t, paths, hash, e, flush));
    ++report.complete;
  }
  // The folder entries of the files made and removed above, before the
  // commit that relies on them.
  if (report.complete + report.partial > 0) {
    // Reached only if an entry was demoted or partial. Otherwise no file was touched and the
    // folder needs no flush.
    auto dir = File::open_read(paths.data_path);
    if (!dir) return support::fail(file_step("flushing the data folder", std::move(dir).error()));
    if (auto s = flush(*dir); !s) return support::fail(file_step("flushing the data folder", std::move(s).error()));
  }
  return report;
}

void report(const RecoveryReport& r) {
  QIV_INFO(kTarget, "{} complete and {} partial entries are checked against their files when next loaded", r.complete,
           r.partial);
  if (r.external > 0)
    QIV_WARN(kTarget, "{} entries with external data are not checked, since the data is not ours", r.external);
}

}  // namespace varrow_blobs::store::fs::meta::recovery
