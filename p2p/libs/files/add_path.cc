// Files::add: a file or a folder on disk as a collection in the store.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/lossy_names.h"
#include "files/files.h"
#include "files/off_thread.h"
#include "support/utf8.h"
#include "varrow-blobs/format/collection.h"

namespace qiv_p2p_files {

namespace {

namespace fs = std::filesystem;
namespace api = varrow_blobs::api;

// What a share is made of: the item's name and (entry name, file) pairs in
// entry order, and the names that could not be kept as they are.
struct Listing {
  std::string name;
  std::vector<std::pair<std::string, fs::path>> files;
  std::vector<std::string> not_kept;
};

// Every regular file below `root`, named `prefix` + "/" + its path below
// it; hidden names are skipped, and so is anything that is neither a folder
// nor a regular file by its own type (links are not followed). An entry
// whose name as text is another's goes to `not_kept`.
support::Status walk(const fs::path& root, const std::string& prefix,
                     std::vector<std::pair<std::string, fs::path>>& out, std::vector<std::string>& not_kept) {
  std::vector<std::pair<fs::path, std::string>> stack{{root, prefix}};
  while (!stack.empty()) {
    auto [folder, at] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return support::fail(support::Error::from_errno(ec.value()).context("can't list " + folder.string()));
    std::vector<std::string> raws;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string raw = it->path().filename().string();
      if (!raw.starts_with('.')) raws.push_back(std::move(raw));
    }
    if (ec) return support::fail(support::Error::from_errno(ec.value()).context("can't list " + folder.string()));
    auto names = qiv_p2p_base::lossy_names::resolve(std::move(raws));
    for (const auto& text : names.lost)
      not_kept.push_back(at + "/" + text + std::string(qiv_p2p_base::lossy_names::kNotUtf8));
    for (const auto& [raw, text] : names.kept) {
      const fs::path path = folder / raw;
      const fs::file_status own = fs::symlink_status(path, ec);
      if (ec)
        return support::fail(support::Error::from_errno(ec.value()).context("can't read the type of " + path.string()));
      const std::string name = at + "/" + text;
      if (fs::is_directory(own)) {
        stack.emplace_back(path, name);
      } else if (fs::is_regular_file(own)) {
        out.emplace_back(name, path);
      }
    }
  }
  std::sort(out.begin(), out.end());
  std::sort(not_kept.begin(), not_kept.end());
  return {};
}

support::Result<Listing> listing(const std::string& asked) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(asked), ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()).context("no file or folder " + asked));
  const fs::path last = canonical.filename();
  if (last.empty() || last == "." || last == "..") return support::fail("not a file or a folder");
  Listing out;
  out.name = support::utf8_lossy(last.string());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    QIV_TRY_VOID(walk(canonical, out.name, out.files, out.not_kept));
    if (out.files.empty()) return support::fail(canonical.string() + " has no files");
  } else {
    out.files.emplace_back(out.name, canonical);
  }
  return out;
}

std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Task<support::Result<Added>> Files::add(std::string_view path) const {
  auto found = co_await off_thread(listing, std::string(path));
  if (!found) co_return std::unexpected(std::move(found).error());

  // Each import is awaited before the next starts; the temporary tags keep
  // every imported file until the collection is tagged.
  std::vector<TempTag> parts;
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  const auto blobs = store_.blobs();
  for (const auto& listed : found->files) {
    const std::string& name = listed.first;
    const fs::path& file = listed.second;
    api::blobs::ImportPath request{file, api::proto::ImportMode::Copy,
                                   varrow_blobs::BlobFormat::Raw, api::proto::Scope::global()};
    auto progress = blobs.add_path_with_opts_impl(std::move(request));
    auto tag = co_await std::move(progress).temp_tag();
    if (!tag) co_return std::unexpected(std::move(tag).error());
    const std::uint64_t size = co_await off_thread(size_of, file);
    total += size;
    entries.emplace_back(name, tag->hash());
    parts.push_back(std::move(*tag));
  }

  const varrow_blobs::format::collection::Collection collection(std::move(entries));
  auto root = co_await collection.store(store_);
  if (!root) co_return std::unexpected(std::move(root).error());
  const std::uint64_t count = found->files.size();
  co_return Added{std::move(*root), std::move(parts), std::move(found->name), total, count,
                  std::move(found->not_kept)};
}

}  // namespace qiv_p2p_files
