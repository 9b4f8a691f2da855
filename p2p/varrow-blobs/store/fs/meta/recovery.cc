#include "varrow-blobs/store/fs/meta/recovery.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "support/log.h"
#include "varrow-blobs/store/fs/meta/entry_state.h"
#include "varrow-blobs/store/fs/meta/error.h"

namespace varrow_blobs::store::fs::meta::recovery {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::meta::recovery";

support::Error file_step(std::string_view context, int err) {
  return other(support::Error(std::string(context)).caused_by(support::Error::from_errno(err)));
}

support::Status write_all(int fd, Bytes bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::Error::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

support::Status write_file(const std::filesystem::path& path, Bytes bytes, std::string_view context) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return support::fail(file_step(context, errno));
  auto r = write_all(fd, bytes, 0);
  ::close(fd);
  if (!r) return support::fail(other(support::Error(std::string(context)).caused_by(std::move(r).error())));
  return {};
}

support::Status demote(Tables& t, const PathOptions& paths, const Hash& hash, const EntryState& e) {
  std::uint64_t size = e.data.size;
  if (e.data.kind == DataLocation::Kind::Inline) {
    QIV_TRY(auto data, inline_part(t, t.h.inline_data, hash));
    size = data.size();
    QIV_TRY_VOID(write_file(paths.data_file(hash), data, "writing data"));
  } else if (e.outboard.kind == OutboardLocation::Kind::Inline) {
    QIV_TRY(auto ob, inline_part(t, t.h.inline_outboard, hash));
    QIV_TRY_VOID(write_file(paths.outboard_file(hash), ob, "writing outboard"));
  }
  {
    int fd = ::open(paths.sizes_file(hash).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return support::fail(file_step("creating sizes", errno));
    const off_t offset = size == 0 ? 0 : static_cast<off_t>(8 * ((size - 1) / 16384));
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
    auto r = write_all(fd, le, offset);
    ::close(fd);
    if (!r) return support::fail(other(support::Error("writing sizes").caused_by(std::move(r).error())));
  }
  if (auto r = remove_if_exists(paths.bitfield_file(hash)); !r)
    return support::fail(other(support::Error("removing a bitfield").caused_by(std::move(r).error())));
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
  return std::vector<std::uint8_t>(row->begin(), row->end());
}

support::Status remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(support::Error::from_errno(errno));
  return {};
}

support::Result<RecoveryReport> recover(Tables& t, const PathOptions& paths) {
  std::vector<std::pair<Hash, EntryState>> entries;
  QIV_TRY_VOID(t.scan(t.h.blobs, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    auto e = EntryState::decode(v);
    if (k.size() != Hash::kSize || !e) {
      // Outside damage: such a row names no files we could check, and
      // dropping it would lose what is left of the entry.
      QIV_WARN(kTarget, "blobs row {} does not decode; left as it is", support::hex_encode(k));
      return true;
    }
    Hash::Bytes b;
    std::copy(k.begin(), k.end(), b.begin());
    entries.emplace_back(Hash(b), std::move(*e));
    return true;
  }));
  RecoveryReport report;
  for (const auto& [hash, e] : entries) {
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
    if (e.data.kind == DataLocation::Kind::Inline && e.outboard.kind != OutboardLocation::Kind::Owned) continue;
    QIV_TRY_VOID(demote(t, paths, hash, e));
    ++report.complete;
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
