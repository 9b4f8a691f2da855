/*
 * Sizes up six folders of the home folder and builds the JSON record from the result. files_facts
 * makes one path per folder name, has folder_walk add that tree's bytes and file count to a fresh
 * Counters, then adds those to the running total. Gigabytes are binary and are rounded only as
 * they enter the JSON, so the rounding of single folders does not add up in the total.
 */
#include "facts/files.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/utf8.h"

namespace facts::files {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr const char* kFolders[] = {"Desktop", "Documents", "Pictures", "Music", "Movies", "Downloads"};

// `inner` is `outer` or lies inside it, component by component.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // An inner path that runs out first is the shorter one and cannot lie inside. Whole components
    // are compared, so "/h/Music2" is not within "/h/Music".
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool mentions_onedrive(const std::filesystem::path& p) {
  std::string s = support::utf8_lossy(p.native());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return s.find("onedrive") != std::string::npos;
}

}  // namespace

void folder_walk(const std::filesystem::path& folder, Counters& counters) {
  namespace fs = std::filesystem;
  // An explicit stack: the tree may be as deep as the file system allows.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or may not be opened adds nothing, and the walk goes on with the
    // rest of the stack.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      // lstat describes a link itself where stat would describe its target, so the next test can
      // see links and drop them.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
        continue;
      }
      counters.bytes += static_cast<double>(st.st_size);
      counters.files += 1;
    }
  }
}

Json files_facts() {
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;

  std::vector<std::filesystem::path> scanned;
  Json folders = Json::array();
  Counters total;
  bool onedrive = false;
  for (const char* name : kFolders) {
    const std::filesystem::path path = home.empty() ? std::filesystem::path(name) : home / name;
    // A folder inside one already walked would count twice in the total. Only earlier names are
    // compared, so a nested name has to follow its parent in kFolders.
    if (std::any_of(scanned.begin(), scanned.end(), [&](const auto& s) { return within(path, s); })) continue;
    scanned.push_back(path);
    Counters c;
    folder_walk(path, c);
    const bool in_onedrive = mentions_onedrive(path);
    folders.push_back({{"folder", name},
                       {"gb", one_decimal(c.bytes / kGiB)},
                       {"files", c.files},
                       {"online_only_files", c.online_only_files},
                       {"online_only_gb", one_decimal(c.online_only_bytes / kGiB)},
                       {"in_onedrive", in_onedrive}});
    total.bytes += c.bytes;
    total.online_only_bytes += c.online_only_bytes;
    total.files += c.files;
    onedrive = onedrive || in_onedrive;
  }
  return Json{{"total_gb", one_decimal(total.bytes / kGiB)},
              {"on_disk_gb", one_decimal((total.bytes - total.online_only_bytes) / kGiB)},
              {"online_only_gb", one_decimal(total.online_only_bytes / kGiB)},
              {"files", total.files},
              {"onedrive", onedrive},
              {"folders", std::move(folders)}};
}

}  // namespace facts::files
