/*
 * Draws the home page and folder listings from one template, and keeps finished listings for as
 * long as the files behind them look unchanged. While a listing is drawn, the status of whatever
 * decides its content is recorded; a later request repeats those look-ups and reuses the page if
 * they all agree. Callers of the template escape the markup parts themselves, and the heading is
 * escaped for them.
 */
#include "home/page.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/markup.h"
#include "home/names.h"
#include "support/utf8.h"

namespace qiv_home::page {

namespace {

// Both "{{heading}}" places are filled alike; the other three markers stand once.
constexpr std::string_view kTemplate = R"PAGE(<!doctype html>
<!-- A page the home door draws itself: the home page or a folder listing. -->
<html lang="en" theme="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{heading}} · Brannoc home</title>
<link rel="stylesheet" href="/_look/look.css">
<style>
  html { background: var(--bg); }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; }
  main { width: min(100% - calc(64 * var(--u)), calc(1100 * var(--u))); margin: calc(64 * var(--u)) 0; }
  .eyebrow { font-variant: small-caps; letter-spacing: .08em; color: var(--muted); margin: 0 0 calc(10 * var(--u)); }
  h1 { font: 400 calc(72 * var(--t))/1.05 var(--font-display); margin: 0 0 calc(20 * var(--u)); }
  .lead { font-size: calc(24 * var(--t)); margin: 0 0 calc(36 * var(--u)); }
  .rows { display: grid; gap: calc(14 * var(--u)); }
  .row { display: grid; grid-template-columns: 1fr auto; gap: calc(6 * var(--u)) calc(20 * var(--u)); padding: calc(18 * var(--u)) calc(22 * var(--u)); background: var(--panel); border: var(--hair) solid var(--line); border-radius: var(--radius); color: var(--ink); text-decoration: none; }
  .row:hover { border-color: var(--focus); }
  .row:focus-visible { outline: none; box-shadow: var(--ring); }
  .title { font-size: calc(24 * var(--t)); }
  .where { font-family: ui-monospace, monospace; color: var(--focus); }
  .from { grid-column: 1 / -1; color: var(--muted); }
  .none, .foot { color: var(--muted); font-size: calc(18 * var(--t)); }
  .foot { margin-top: calc(48 * var(--u)); }
  code { font-family: ui-monospace, monospace; }
  @media (max-width: 700px) { .row { grid-template-columns: 1fr; } h1 { font-size: calc(48 * var(--t)); } }
</style>
</head>
<body>
<main>
<p class="eyebrow">Brannoc home</p>
<h1>{{heading}}</h1>
<p class="lead">{{lead}}</p>
<div class="rows">
{{rows}}  </div>
<p class="foot">{{foot}}</p>
</main>
</body>
</html>
)PAGE";

// One pass from left to right: inserted text is not searched again, so a value that contains the
// marker cannot loop. The marker must not be empty, or the search would not advance.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    auto at = text.find(what, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The colon is kept, so "studio:8092" gives ":8092", ready to append. In "[::1]" the text after
// the last colon is "1]", which is no number, so there is no suffix.
std::string port_suffix(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view after = host.substr(colon + 1);
  if (!std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  return std::string(host.substr(colon));
}

std::string_view mark(config::Reach reach) {
  switch (reach) {
    case config::Reach::Computer:
      return " \u00b7 this computer only";
    case config::Reach::Own:
      return " \u00b7 your own devices only";
    case config::Reach::House:
      // The house is what the page is for by its own words, so this reach carries no mark.
      return "";
    case config::Reach::World:
      return " \u00b7 public";
  }
  return "";
}

// A manifest is a few lines; a larger file is not read into memory for
// every listing.
constexpr std::size_t kManifestBytes = 1 << 20;

// The manifest's "name" when it is a text; none for anything else. The
// look-ups are relative to the listed folder's descriptor: shorter walks
// than whole paths, for each entry of each listing.
// When `seen` is given, the manifest's status joins it: when it was read,
// and when it is a link that leads nowhere (a plain absent name is its
// entry's change).
std::optional<std::string> manifest_name(int folder, const std::string& name, std::vector<Seen>* seen) {
  const std::string path = name + "/manifest.json";
  // Without O_NONBLOCK, a named pipe called manifest.json would hold the listing until someone
  // wrote to it.
  int fd = ::openat(folder, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The status is taken before the content is read, so a write during the read shows as a
  // difference next time. A name that exists but could not be opened is recorded too, since its
  // target may appear or change without touching the entry.
  if (seen) {
    if (fd >= 0) {
      seen->push_back(look(folder, path, true));
    } else if (look(folder, path, false).status) {
      seen->push_back(look(folder, path, true));
    }
  }
  if (fd < 0) return std::nullopt;
  std::string body;
  char room[4096];
  // Set only at the end of the file: a read error or a body over the limit leaves it false, and a
  // cut-off manifest is not parsed. A file of exactly 1048576 bytes still passes.
  bool whole = false;
  for (;;) {
    ssize_t n = ::read(fd, room, sizeof room);
    if (n < 0 && errno == EINTR) continue;
    // The negative test must come first, as a cast of -1 would give a huge size.
    if (n < 0 || body.size() + static_cast<std::size_t>(n) > kManifestBytes) break;
    if (n == 0) {
      whole = true;
      break;
    }
    body.append(room, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("name");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string text(std::string_view raw) {
  return qiv_p2p_base::markup_escaped(raw);
}

// heading is plain text and is escaped here; lead, rows and foot go in as markup, so their callers
// must escape what they put into them.
std::string fill(std::string_view heading, std::string_view lead, std::string_view rows,
                 std::string_view foot) {
  std::string page = replace_all(std::string(kTemplate), "{{heading}}", text(heading));
  page = replace_all(std::move(page), "{{lead}}", lead);
  page = replace_all(std::move(page), "{{foot}}", foot);
  // Rows go in last, so a title that reads "{{foot}}" is shown as it stands and not filled in.
  return replace_all(std::move(page), "{{rows}}", rows);
}

std::string draw(const config::Config& config, std::string_view heading, std::string_view address,
                 std::string_view host, config::Reach standing) {
  const std::string port = port_suffix(host);
  std::string rows;
  for (const config::Route& route : config.routes) {
    // A route without a title gets no row for anyone; one with a title appears only to a visitor
    // whose standing lets them see it.
    if (!route.title || !route.visible_to(standing)) continue;
    std::string href = route.host ? "http://" + *route.host + port + route.path : route.path;
    std::string where = route.host ? *route.host + route.path : route.path;
    // This is finished markup, so the folder is escaped here and the row inserts it unescaped.
    std::string from = route.folder ? "from <code>" + text(*route.folder) + "</code>"
                       : route.port ? fmt::format("the program on port {}", *route.port)
                                    : std::string("this page");
    rows += fmt::format(
        "<a class=\"row\" href=\"{}\"><span class=\"title\">{}</span><span class=\"where\">{}</span>"
        "<span class=\"from\">{}{}</span></a>\n",
        text(href), text(*route.title), text(where), from, mark(route.effective_reach()));
  }
  if (rows.empty())
    rows = "<p class=\"none\">Nothing yet: <code>home.json</code> has no route with a title.</p>\n";
  std::string lead = "What this computer serves to the house, at <code>" + text(address) + "</code>.";
  return fill(heading, lead, rows, "Straight from this computer's own files. Nothing here leaves the house.");
}

namespace {

// A row is drawn for each visible entry that holds an index.html, titled by its manifest or else
// by its own name. A folder that cannot be opened gives the empty page and leaves seen empty,
// which the caller can tell from a folder without entries.
std::string listing(std::string_view heading, const std::filesystem::path& folder, std::vector<Seen>* seen) {
  struct Entry {
    std::string title, name, key;
  };
  std::vector<Entry> entries;
  if (DIR* dir = ::opendir(folder.c_str())) {
    // The descriptor belongs to dir and goes with closedir, so it is not closed apart.
    const int at = ::dirfd(dir);
    // The folder itself comes first, before its entries are read: an entry added or removed later
    // changes its times.
    if (seen) seen->push_back(look(at, "", true));
    while (const dirent* entry = ::readdir(dir)) {
      // Look-ups need the exact bytes on disk; the repaired UTF-8 copy is for the page.
      const std::string raw = entry->d_name;
      std::string name = support::utf8_lossy(raw);
      if (name.empty() || name.front() == '.') continue;
      const std::string index = raw + "/index.html";
      if (seen) {
        // Recorded even if the entry gets no row, because an index.html created in it later
        // changes the entry's own times.
        seen->push_back(look(at, raw, true));
        // Element 2 is the file mode. A linked index can change at its target without any trace in
        // the entry, so the target is recorded as well.
        if (auto link = look(at, index, false); link.status && S_ISLNK((*link.status)[2]))
          seen->push_back(look(at, index, true));
      }
      struct stat st {};
      // Links are followed here, and a folder named index.html does not count as a page.
      if (::fstatat(at, index.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string title = manifest_name(at, raw, seen).value_or(name);
      // The key is made once per entry instead of at each comparison, and before the title is
      // moved away.
      std::string key = names::lower(title);
      entries.push_back({std::move(title), std::move(name), std::move(key)});
    }
    ::closedir(dir);
  }
  // Titles that differ only in case have equal keys and keep the order in which the folder gave
  // them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::string rows;
  for (const Entry& e : entries)
    rows += fmt::format(
        "<a class=\"row\" href=\"{0}/\"><span class=\"title\">{1}</span><span class=\"where\">{0}/</span></a>\n",
        text(e.name), text(e.title));
  if (rows.empty()) rows = "<p class=\"none\">Nothing here has a page of its own yet.</p>\n";
  return fill(heading, fmt::format("{} with a page of their own.", entries.size()), rows,
              "<a href=\"/\">Back to this computer's home page</a>");
}

// Nanoseconds of the real-time clock that stamps file times.
std::int64_t file_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr std::size_t kMostKept = 64;

}  // namespace

// A failed look-up is a result too: the status stays empty, and it compares as different once the
// file appears.
Seen look(int at, std::string name, bool follow) {
  Seen out{std::move(name), follow, std::nullopt};
  struct stat st {};
  // An empty name stands for the descriptor itself, which fstatat accepts only with AT_EMPTY_PATH.
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (out.name.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(at, out.name.c_str(), &st, flags) != 0) return out;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // The order is relied on elsewhere: listing reads element 2 as the mode, and Listings::draw
  // reads 4 and 5 as the modification and change times.
  out.status = std::array<std::int64_t, 8>{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                           static_cast<std::int64_t>(st.st_mode), static_cast<std::int64_t>(st.st_size),
                                           ns(st.st_mtim), ns(st.st_ctim), static_cast<std::int64_t>(st.st_nlink),
                                           static_cast<std::int64_t>(st.st_uid)};
  return out;
}

std::string draw_list(std::string_view heading, const std::filesystem::path& folder) {
  return listing(heading, folder, nullptr);
}

std::string draw_list(std::string_view heading, const std::filesystem::path& folder, std::vector<Seen>& seen) {
  return listing(heading, folder, &seen);
}

std::string Listings::draw(std::string_view heading, const std::filesystem::path& folder) {
  // The heading is part of the page, so the same folder under another heading is kept apart.
  auto key = std::make_pair(std::string(heading), folder.native());
  std::shared_ptr<const Kept> kept;
  {
    // The lock covers just the look-up. The shared pointer keeps the page alive while its files
    // are checked, even if another thread drops it from the map.
    std::lock_guard hold(lock_);
    if (auto it = kept_.find(key); it != kept_.end()) kept = it->second;
  }
  if (kept) {
    bool same = false;
    // A plain handle for the relative look-ups; a folder that has gone leaves same false and is
    // listed again.
    int at = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at >= 0) {
      same = true;
      for (const Seen& was : kept->seen) {
        if (look(at, was.name, was.follow) != was) {
          same = false;
          break;
        }
      }
      ::close(at);
    }
    if (same) return kept->page;
  }
  // Read before anything is looked at: a change after it is stamped later.
  const std::int64_t started = file_clock_now();
  auto fresh = std::make_shared<Kept>();
  fresh->page = listing(heading, folder, &fresh->seen);
  // Nothing recorded means the folder could not be read. Such a page must not be kept, since an
  // empty record would match at any later check.
  bool settled = !fresh->seen.empty();
  // A file changed just before the listing could change again within the same clock step and look
  // the same. With started 1000 and settle_ 50, a time of 960 keeps the page out and 940 does not.
  for (const Seen& s : fresh->seen)
    if (s.status && ((*s.status)[4] >= started - settle_ || (*s.status)[5] >= started - settle_)) settled = false;
  // Threads that drew the same listing at once each come here, and the last one's result stands.
  std::lock_guard hold(lock_);
  if (!settled) {
    // An older page under this key no longer matches its files, so it goes too.
    kept_.erase(key);
    return fresh->page;
  }
  // At 64 pages a new key empties the whole map first; replacing a page already kept does not add
  // to the count and clears nothing.
  if (kept_.size() >= kMostKept && !kept_.contains(key)) kept_.clear();
  kept_[key] = fresh;
  return fresh->page;
}

}  // namespace qiv_home::page
