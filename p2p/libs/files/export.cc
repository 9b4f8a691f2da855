// Files::export_: a stored collection saved as files into a folder.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "base/store.h"
#include "base/part_lock.h"
#include "base/unique.h"
#include "files/files.h"
#include "files/off_thread.h"
#include "files/safe.h"
#include "support/utf8.h"

namespace qiv_p2p_files {

namespace {

namespace fs = std::filesystem;
namespace api = varrow_blobs::api;

// The part of a cleaned name after its first component; empty when it has
// one component only.
std::string below_top(const std::string& clean) {
  const auto slash = clean.find('/');
  return slash == std::string::npos ? std::string() : clean.substr(slash + 1);
}

// A folder at the first free numbered name, made in the step that finds it
// free (a name anything holds, a link to nothing too, is taken), as unique
// claims a file's name.
support::Result<fs::path> unique_folder(const fs::path& folder, const std::string& name) {
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate = folder / qiv_p2p_base::unique::numbered(name, n);
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return support::fail(support::Error::from_errno(errno));
  }
}

}  // namespace

Task<support::Status> Files::export_entry(const Hash& blob, const fs::path& target) const {
  const fs::path parent = target.parent_path();
  auto made = co_await off_thread(
      [](const fs::path& parent) -> support::Status {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
          return support::fail(
              support::Error::from_errno(ec.value()).context("can't make " + parent.string()));
        return {};
      },
      parent);
  if (!made) co_return made;
  const auto blobs = store_.blobs();
  auto progress = blobs.export_with_opts(blob, api::proto::ExportMode::Copy, target);
  auto done = co_await std::move(progress).finish();
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return support::Status{};
}

Task<support::Result<fs::path>> Files::export_(const Hash& collection,
                                               const fs::path& folder) const {
  auto entries = co_await list(collection);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  if (entries->empty()) co_return support::fail("an empty collection");
  const auto first = safe(entries->front().first);
  if (!first) co_return support::fail("a name that isn't safe");
  const std::string top = first->substr(0, first->find('/'));

  // The top item is a folder when the first entry lies below it. It is
  // written under a hidden part name of its own (".photos.qiv-part") and
  // moved to its free final name only once all of it is on disk, so a crash
  // midway never leaves a partial item under a name that looks whole.
  const bool in_folder = first->find('/') != std::string::npos;
  const std::string part_name = qiv_p2p_base::unique::part_name(top);
  // Locked while it is written, so that a node starting beside this one
  // (a downloads folder two data folders share) leaves it alone.
  using Claimed = std::pair<fs::path, std::shared_ptr<qiv_p2p_base::part_lock::PartLock>>;
  auto claimed = co_await off_thread(
      [](const fs::path& folder, const std::string& part_name,
         bool in_folder) -> support::Result<Claimed> {
        // A downloads folder not made yet is made, as the entries' folders are.
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
          return support::fail(
              support::Error::from_errno(ec.value()).context("can't make " + folder.string()));
        QIV_TRY(fs::path part, in_folder ? unique_folder(folder, part_name)
                                         : qiv_p2p_base::unique::unique(folder, part_name));
        auto lock = qiv_p2p_base::part_lock::PartLock::claimed(part);
        if (!lock) {
          std::error_code ignored;
          if (lock.error().code()) fs::remove_all(part, ignored);
          return std::unexpected(std::move(lock).error());
        }
        return Claimed{part, std::make_shared<qiv_p2p_base::part_lock::PartLock>(std::move(*lock))};
      },
      folder, part_name, in_folder);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  const fs::path* part = &claimed->first;
  auto written = co_await export_into(*entries, *part);
  if (written) {
    auto saved = co_await off_thread(
        [](const fs::path& part, const fs::path& folder,
           const std::string& top) -> support::Result<fs::path> {
          QIV_TRY(auto saved, qiv_p2p_base::unique::move_to_free_name(part, folder, top));
          QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(folder));
          return saved;
        },
        *part, folder, top);
    if (saved) co_return *saved;
    written = std::unexpected(std::move(saved).error());
  }
  co_await off_thread(
      [](const fs::path& part) -> support::Status {
        std::error_code ec;
        fs::remove_all(part, ec);
        return {};
      },
      *part);
  co_return std::unexpected(std::move(written).error());
}

Task<support::Status> Files::export_into(const std::vector<Entry>& entries,
                                         const fs::path& part) const {
  // Every folder that gained an entry, flushed once all is written, so that
  // the move into place carries all of it.
  std::set<fs::path> folders;
  // Two entries may have one name (names that differed only in bytes that
  // aren't UTF-8 were shared as one text): the later is saved beside the
  // earlier, never over it.
  std::set<fs::path> saved;
  for (const Entry& entry : entries) {
    const auto clean = safe(entry.first);
    if (!clean)
      co_return support::fail("a name that isn't safe: " + support::debug_quoted(entry.first));
    const std::string rest = below_top(*clean);
    const fs::path named = rest.empty() ? part : part / rest;
    fs::path target = named;
    for (std::uint64_t n = 1; !saved.insert(target).second; ++n)
      target = named.parent_path() / qiv_p2p_base::unique::numbered(named.filename().string(), n);
    auto exported = co_await export_entry(entry.second, target);
    if (!exported) co_return exported;
    for (fs::path at = target.parent_path(); at != part.parent_path() && at.has_relative_path();
         at = at.parent_path())
      folders.insert(at);
  }
  auto flushed = co_await off_thread(
      [](const std::set<fs::path>& folders) -> support::Status {
        for (const auto& at : folders) QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(at));
        return {};
      },
      std::move(folders));
  co_return flushed;
}

}  // namespace qiv_p2p_files
