/*
 * Keeps an index of a talk's line file in memory and reads the lines themselves back from disk on
 * demand. open hands out the process's shared StoredTalk for a path, converts the earlier .json
 * form and loads the file through scan_record, take and scan_end. insert, say_with and propose
 * lock the talk, refresh the index if the file's stamp changed, run new lines through admit, then
 * let append write them before indexing them. The cache has its own lock: it is taken before a
 * talk's lock, and must be free when open or all is called.
 */
#include "talk/stored_talk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/json_members.h"
#include "base/records_io.h"
#include "base/store.h"
#include "support/encoding.h"
#include "talk/admit.h"
#include "talk/json_read.h"

namespace qiv_p2p_talk {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// These three are plain tallies that guard no other data, so relaxed increments are enough.
std::atomic<std::uint64_t> lines_parsed{0};
std::atomic<std::uint64_t> bytes_read{0};
std::atomic<std::uint64_t> bytes_written{0};

using qiv_p2p_base::json_members::member;

// A missing member and one that isn't a string both give nullopt, so callers can't tell them
// apart.
std::optional<std::string> text_of(const json& body, std::string_view name) {
  const json* v = member(body, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Folds a line's kind into the one character kept in its index entry. Whatever is neither start
// nor propose becomes 'y', so the counting code treats an unfamiliar kind like an ordinary said
// line.
char kind_code(std::string_view kind) {
  if (kind == "start") return 's';
  if (kind == "propose") return 'p';
  return 'y';
}

support::Error system_error(int err) { return support::Error::from_errno(err); }

// Owns one descriptor and closes it on every way out of a scope, which the early returns of the
// QIV_TRY macros rely on. Copying is deleted because two owners would close the same number twice.
// A negative value, from a failed open, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What tells whether a file is still the one that was indexed. The inode catches another file put
// at the same path even when its size and time agree.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t changed = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// Gives nullopt for whatever reason stat fails, not just for a missing file. The time is joined
// into nanoseconds: 2 s and 5 ns become 2000000005.
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_ino)};
}

support::Result<Line> parse_line(std::string_view text) {
  lines_parsed.fetch_add(1, std::memory_order_relaxed);
  return Line::from_json(text);
}

// The line form of a talk: its start line, then every other line, each
// feed in seq order.
std::string lines_form(const Talk& talk, const Line& start) {
  // The start line has to be the first record, since scan_record refuses a file whose record at
  // offset 0 is anything else.
  std::string out = start.to_json();
  out += '\n';
  for (const auto& [author, feed] : talk.feeds) {
    for (const auto& line : feed) {
      // Already written above; a second copy would carry a seq its feed has passed and the file
      // would be refused as damaged on loading.
      if (line.kind == "start" && line.id() == talk.id) continue;
      line.append_json(out);
      out += '\n';
    }
  }
  return out;
}

// The process's talks, by file path (the data folder may change between
// tests), and each data folder's guests' talks once its folder was listed.
struct Cache {
  // Guards the three maps below. It isn't recursive and open takes it, so code that goes on to
  // call open or all must let go of it first.
  std::mutex lock;
  std::map<std::string, Stored> talks;
  std::map<std::string, std::map<std::string, std::string>> guests;  // folder -> guest -> id
  std::map<std::string, bool> listed;
};
Cache& cache() {
  // Allocated once and not deleted, so the cache stays usable while other static objects are being
  // destroyed at exit.
  static Cache* c = new Cache;
  return *c;
}

fs::path folder() { return qiv_p2p_base::store::home() / "talks"; }

}  // namespace

// The environment value counts only if the whole text is a number above zero: "65536" is taken,
// while "64k", "0" and an empty value fall back to 4 << 20, which is 4194304 bytes.
std::size_t page_bytes() {
  if (const char* given = std::getenv("QIV_P2P_TALK_PAGE_BYTES")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(given, &end, 10);
    if (end != given && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
  }
  return std::size_t{4} << 20;
}

FileCounts file_counts() {
  // The three loads are separate, so counts taken while other threads work may not belong to one
  // moment.
  return FileCounts{lines_parsed.load(), bytes_read.load(), bytes_written.load()};
}

// The parts of a StoredTalk that the opening code reaches from outside a
// member function: reading or rereading its file.
struct StoredAccess {
  static support::Status load(StoredTalk& t, std::optional<FileStamp> stamp);
  static support::Status refresh(StoredTalk& t);
};

// Rebuilds the index from nothing. The caller holds the talk's lock and passes a stamp taken
// before the file is read, so a write that lands during the reading leaves the recorded stamp
// behind the file's, and the next refresh reads again. After a failure the index may be empty or
// partly filled.
support::Status StoredAccess::load(StoredTalk& t, std::optional<FileStamp> stamp) {
  const std::string id = t.id_;
  const std::string path = t.path_;
  t.feeds_.clear();
  t.by_author_.clear();
  t.said_.clear();
  t.commands_.clear();
  t.files_.clear();
  t.start_ = Line{};
  t.size_ = 0;
  const auto no_talk = [&](support::Error why) {
    return support::fail(support::Error(fmt::format("no talk {}", short_form(id))).caused_by(std::move(why)));
  };
  if (!stamp) return no_talk(support::Error::from_errno(ENOENT));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return no_talk(support::Error::from_errno(errno));
  // A piece at a time: what the first open of a long talk holds at once is
  // one piece and the index, not the file.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Holds the bytes after the last newline seen, the beginning of a record that continues in the
  // next piece. With "ab\ncd" read at offset 0, the record "ab" is scanned at 0, "cd" stays here
  // and offset becomes 3.
  std::string carry;
  std::vector<Line> lasts;
  std::uint64_t offset = 0;  // of carry's first byte
  std::vector<char> piece(kPiece);
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return no_talk(support::Error::from_errno(errno));
    if (n == 0) break;
    bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    carry.append(piece.data(), static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = carry.find('\n', begin)) != std::string::npos; begin = end + 1)
      QIV_TRY_VOID(t.scan_record(std::string_view(carry).substr(begin, end - begin), offset + begin, lasts));
    // The string views handed to scan_record point into carry, so the erase has to wait until the
    // piece's records are scanned.
    carry.erase(0, begin);
    offset += begin;
  }
  // A line whose write a kill cut short was never reported said: it goes.
  if (!carry.empty()) {
    if (::truncate(path.c_str(), static_cast<off_t>(offset)) != 0) return support::fail(system_error(errno));
    // Cutting the file changed its size and time; keeping the earlier stamp would make the next
    // refresh reload for nothing.
    stamp = stamp_of(path);
    if (!stamp) return support::fail(system_error(errno));
  }
  QIV_TRY_VOID(t.scan_end(lasts));
  // Recorded last, after the scan succeeded, so that a matching stamp means the index describes
  // the file.
  t.size_ = stamp->size;
  t.changed_ = stamp->changed;
  t.inode_ = stamp->inode;
  return {};
}

// The caller must hold the talk's lock. An unchanged stamp costs one stat; otherwise the entire
// file is read again. A file that has vanished also goes to load, which turns the empty stamp into
// the "no talk" error.
support::Status StoredAccess::refresh(StoredTalk& t) {
  auto now = stamp_of(t.path_);
  if (now && *now == FileStamp{t.size_, t.changed_, t.inode_}) return {};
  return load(t, now);
}

// Handles one record without its newline. Besides indexing it, this keeps the newest line of each
// feed in lasts, at the feed's own index, for scan_end to take the tips from.
support::Status StoredTalk::scan_record(std::string_view record, std::uint64_t offset, std::vector<Line>& lasts) {
  QIV_TRY(Line line, parse_line(record));
  // Counts the newline too, so offset plus length is where the next record begins. read_at drops
  // that byte again.
  const auto length = static_cast<std::uint32_t>(record.size() + 1);
  if (offset == 0) {
    if (line.kind != "start" || line.id() != id_)
      return support::fail(fmt::format("talk {} has no start line", short_form(id_)));
    // A copy, since the start line is also indexed below as part of its author's feed.
    start_ = line;
  }
  auto found = by_author_.find(line.author);
  // An author's seqs run 1, 2, 3 without gaps, so a feed holding 4 lines accepts only seq 5. The
  // rest of the code leans on this when it finds seq n at lines[n - 1].
  const std::uint64_t want = found == by_author_.end() ? 1 : feeds_[found->second].lines.size() + 1;
  if (line.seq != want)
    return support::fail(
        fmt::format("a damaged talk file: {} {} out of its feed's order", short_form(line.author), line.seq));
  take(line, offset, length);
  const std::uint32_t feed = by_author_.at(line.author);
  if (lasts.size() <= feed) lasts.resize(feed + 1);
  lasts[feed] = std::move(line);
  return {};
}

// Finishes what needs the complete file: the tips, computed once per feed instead of once per
// line, and the said order. An empty file has no feeds and fails here.
support::Status StoredTalk::scan_end(std::vector<Line>& lasts) {
  if (feeds_.empty()) return support::fail(fmt::format("talk {} has no start line", short_form(id_)));
  for (std::size_t f = 0; f < feeds_.size(); ++f) feeds_[f].tip = lasts[f].id();
  const auto& feeds = feeds_;
  std::sort(said_.begin(), said_.end(), [&feeds](const SaidRef& a, const SaidRef& b) {
    // Time first, then author, then seq, so lines with equal times still have one fixed order
    // whatever their order in the file. The comparison in append must stay the same as this one.
    return std::tie(a.at, feeds[a.feed].author, a.seq) < std::tie(b.at, feeds[b.feed].author, b.seq);
  });
  return {};
}

// Indexes one line (its feed's order already checked); the said order is
// the caller's to keep.
void StoredTalk::take(const Line& line, std::uint64_t offset, std::uint32_t length) {
  // Feeds are numbered in the order their authors first appear; that number indexes feeds_ and
  // commands_ alike, so the two must grow together.
  auto [it, fresh] = by_author_.try_emplace(line.author, static_cast<std::uint32_t>(feeds_.size()));
  if (fresh) {
    feeds_.push_back(Feed{line.author, {}, {}});
    commands_.emplace_back();
  }
  const std::uint32_t f = it->second;
  Feed& feed = feeds_[f];
  const char kind = kind_code(line.kind);
  feed.lines.push_back(Entry{offset, line.at, length, kind});
  // A start line takes its place in the feed, keeping the seqs whole, but stays out of the said
  // order, the cmd table and the file list.
  if (kind == 's') return;
  said_.push_back(SaidRef{line.at, f, line.seq});
  if (auto cmd = text_of(line.body, "cmd")) {
    Commands& c = commands_[f][*cmd];
    // Zero means "none yet", which works because seqs begin at 1. The first line with a cmd wins:
    // a say at seq 2 and a propose at seq 5 with the same cmd give any = 2 and propose = 5.
    if (c.any == 0) c.any = line.seq;
    if (kind == 'p' && c.propose == 0) c.propose = line.seq;
  }
  if (const json* file = member(line.body, "file"); file && file->is_object())
    if (auto hash = text_of(*file, "hash")) files_.push_back(*hash);
}

// Both locks are held through conversion and loading, so two threads opening one talk can't
// convert or index it twice at once. The id is checked before it becomes part of a path.
support::Result<Stored> StoredTalk::open(std::string_view id_text) {
  if (!is_talk_id(id_text))
    return support::fail(
        support::Error(fmt::format("no talk {}", short_form(id_text))).caused_by(support::Error("not a talk id")));
  const std::string id(id_text);
  const fs::path lines_path = folder() / (id + ".lines");
  const fs::path old_path = folder() / (id + ".json");
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  Stored& slot = c.talks[lines_path.string()];
  if (!slot) {
    slot = std::make_shared<StoredTalk>(id);
    slot->path_ = lines_path.string();
  }
  // Its own reference, declared before the lock guard below: the error paths erase the slot from
  // the map, and the talk, mutex included, must outlive the guard that unlocks it.
  Stored talk = slot;
  std::lock_guard held(talk->lock_);
  auto stamp = stamp_of(talk->path_);
  std::error_code ec;
  if (!stamp && fs::exists(fs::symlink_status(old_path, ec))) {
    // The earlier form: read whole once, written again as lines.
    auto bytes = qiv_p2p_base::records::read_whole(old_path);
    if (!bytes) {
      c.talks.erase(lines_path.string());
      return support::fail(support::Error(fmt::format("no talk {}", short_form(id)))
                               .caused_by(qiv_p2p_base::records::read_error(bytes.error())));
    }
    bytes_read.fetch_add(bytes->size(), std::memory_order_relaxed);
    auto old = Talk::from_json(*bytes);
    if (!old) {
      c.talks.erase(lines_path.string());
      return std::unexpected(std::move(old.error()));
    }
    const Line* start = old->start_line();
    // The id inside the earlier file must match its file name, or the new lines file would be
    // stored under another talk's id.
    if (start == nullptr || old->id != id) {
      c.talks.erase(lines_path.string());
      return support::fail(fmt::format("talk {} has no start line", short_form(id)));
    }
    const std::string form = lines_form(*old, *start);
    // The earlier file isn't touched until the line form has been written and can be stat'ed, so
    // stopping at this point leaves something to convert from.
    QIV_TRY_VOID(qiv_p2p_base::store::write_whole(lines_path, form, 0600));
    bytes_written.fetch_add(form.size(), std::memory_order_relaxed);
    stamp = stamp_of(talk->path_);
  }
  // Once the line form is in place the earlier file is only a leftover of
  // a conversion a kill cut short.
  if (stamp && fs::exists(fs::symlink_status(old_path, ec))) {
    fs::remove(old_path, ec);
    (void)qiv_p2p_base::store::flush_folder(folder());
  }
  // A cached talk whose stamp still matches is handed out without reading. With no stamp, load is
  // called all the same, for its error.
  if (!stamp || *stamp != FileStamp{talk->size_, talk->changed_, talk->inode_}) {
    auto loaded = StoredAccess::load(*talk, stamp);
    if (!loaded) {
      c.talks.erase(lines_path.string());
      return std::unexpected(std::move(loaded.error()));
    }
  }
  // Done on every successful open, which is how of_guest and guest_talks learn of talks. If two
  // talks name the same guest, the one opened last holds the entry.
  if (auto g = text_of(talk->start_.body, "guest")) c.guests[folder().string()][*g] = id;
  return talk;
}

// Writes the line form, then goes through open, so the new talk is read, checked, cached and
// entered under its guest like one already on disk.
support::Result<Stored> StoredTalk::create(const Talk& talk) {
  if (!is_talk_id(talk.id)) return support::fail(fmt::format("not a talk id {}", short_form(talk.id)));
  const Line* start = talk.start_line();
  if (start == nullptr) return support::fail(fmt::format("talk {} has no start line", short_form(talk.id)));
  std::error_code ec;
  fs::create_directories(folder(), ec);
  if (ec) return support::fail(system_error(ec.value()));
  const std::string form = lines_form(talk, *start);
  QIV_TRY_VOID(qiv_p2p_base::store::write_whole(folder() / (talk.id + ".lines"), form, 0600));
  bytes_written.fetch_add(form.size(), std::memory_order_relaxed);
  return open(talk.id);
}

// Returns the talks sorted by id and silently leaves out those that fail to open. When the folder
// can't be listed it returns before setting listed, so a later guest lookup tries again.
std::vector<Stored> StoredTalk::all() {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder(), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    const std::string stem = name.stem().string();
    // Only a talk's own file: a save's temporary or a file set aside reads
    // as the talk of some earlier moment.
    if ((name.extension() == ".lines" || name.extension() == ".json") && is_talk_id(stem)) ids.push_back(stem);
  }
  std::sort(ids.begin(), ids.end());
  // During an unfinished conversion an id can have both a .lines and a .json file; it should be
  // opened once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Stored> out;
  for (const auto& id : ids)
    if (auto talk = open(id)) out.push_back(std::move(*talk));
  {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    c.listed[folder().string()] = true;
  }
  return out;
}

// Tries a full id, then the beginning of an id, then the exact name. A prefix match therefore
// beats a name match, and among several matches the lowest id wins. Returns null when nothing
// fits.
Stored StoredTalk::find(std::string_view text) {
  if (is_talk_id(text))
    if (auto talk = open(text)) return *talk;
  auto talks = all();
  for (auto& t : talks)
    if (t->id().starts_with(text)) return t;
  for (auto& t : talks)
    if (t->name() == text) return t;
  return nullptr;
}

// The first lookup in a folder opens every talk there to fill the guest map; later ones open just
// the talk found. The lock is dropped between the steps because all and open take it themselves.
Stored StoredTalk::of_guest(std::string_view guest) {
  Cache& c = cache();
  bool listed = false;
  {
    std::lock_guard guard(c.lock);
    listed = c.listed[folder().string()];
  }
  if (!listed) (void)all();
  std::optional<std::string> id;
  {
    std::lock_guard guard(c.lock);
    auto& guests = c.guests[folder().string()];
    if (auto it = guests.find(std::string(guest)); it != guests.end()) id = it->second;
  }
  if (!id) return nullptr;
  auto talk = open(*id);
  // The map may lag behind the file, so the talk's start line has the last word on whose talk it
  // is.
  if (!talk || (*talk)->guest() != guest) return nullptr;
  return *talk;
}

std::size_t StoredTalk::guest_talks() {
  Cache& c = cache();
  bool listed = false;
  {
    std::lock_guard guard(c.lock);
    listed = c.listed[folder().string()];
  }
  if (!listed) (void)all();
  std::lock_guard guard(c.lock);
  // Counts distinct guests: two talks with the same guest add one.
  return c.guests[folder().string()].size();
}

std::string StoredTalk::name() const { return text_of(start_.body, "name").value_or(""); }

std::vector<std::string> StoredTalk::members() const {
  std::vector<std::string> out;
  const json* list = member(start_.body, "members");
  if (list == nullptr || !list->is_array()) return out;
  // Entries that aren't strings are passed over, as they are in has_member.
  for (const auto& m : *list)
    if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

bool StoredTalk::has_member(std::string_view key) const {
  const json* list = member(start_.body, "members");
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& m : *list)
    if (m.is_string() && m.get_ref<const std::string&>() == key) return true;
  return false;
}

std::optional<std::string> StoredTalk::guest() const { return text_of(start_.body, "guest"); }

std::optional<std::string> StoredTalk::member_name(std::string_view key) const { return recorded_name(start_, key); }

std::optional<std::uint64_t> StoredTalk::last_at() const {
  std::lock_guard guard(lock_);
  if (said_.empty()) return std::nullopt;
  // said_ is sorted by time, so its last entry is the newest. Start lines aren't in it, so a talk
  // with nothing else has no last time.
  return said_.back().at;
}

Heads StoredTalk::heads() const {
  std::lock_guard guard(lock_);
  Heads out;
  // With seqs running from 1 without gaps, a feed's line count is also its highest seq.
  for (const auto& feed : feeds_) out[feed.author] = feed.lines.size();
  return out;
}

bool StoredTalk::ahead_of(const Heads& heads) const {
  std::lock_guard guard(lock_);
  for (const auto& feed : feeds_) {
    auto it = heads.find(feed.author);
    // An author missing from heads counts as 0, so a feed the other side hasn't heard of is enough
    // to be ahead.
    if (feed.lines.size() > (it == heads.end() ? 0 : it->second)) return true;
  }
  return false;
}

std::size_t StoredTalk::said_count() const {
  std::lock_guard guard(lock_);
  return said_.size();
}

// Reads exactly one entry. pread takes its position as an argument, so one descriptor serves many
// entries in whatever order. Reaching the end early means the file shrank after it was indexed.
support::Result<Line> StoredTalk::read_at(int fd, const Entry& entry) const {
  std::string bytes(entry.length, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(entry.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::fail(system_error(errno));
    if (n == 0) return support::fail(fmt::format("talk {}: its file is shorter than held", short_form(id_)));
    got += static_cast<std::size_t>(n);
  }
  bytes_read.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return parse_line(bytes);
}

// seq counts from 1 and must lie within the feed; nothing is checked here. The callers take it
// from the index or test it first.
support::Result<Line> StoredTalk::line_of(std::uint32_t feed, std::uint64_t seq) const {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return support::fail(system_error(errno));
  return read_at(fd.get(), feeds_[feed].lines[seq - 1]);
}

// from is a position in the time order, not a seq; at or past the end gives an empty list without
// opening the file.
support::Result<std::vector<Line>> StoredTalk::said(std::size_t from, std::size_t budget) const {
  std::lock_guard guard(lock_);
  std::vector<Line> out;
  if (from >= said_.size()) return out;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return support::fail(system_error(errno));
  std::size_t used = 0;
  for (std::size_t i = from; i < said_.size(); ++i) {
    const Entry& entry = feeds_[said_[i].feed].lines[said_[i].seq - 1];
    // The first line goes out whatever its size, so a caller paging through gets past a line
    // larger than the budget. With a budget of 100 and lines of 60 and 50 bytes, one line is
    // returned, since 110 is over.
    if (!out.empty() && used + entry.length > budget) break;
    used += entry.length;
    QIV_TRY(Line line, read_at(fd.get(), entry));
    out.push_back(std::move(line));
  }
  return out;
}

support::Result<std::optional<Line>> StoredTalk::last_said() const {
  std::lock_guard guard(lock_);
  // Nothing said yet is a success holding no line, distinct from a failed read.
  if (said_.empty()) return std::nullopt;
  QIV_TRY(Line line, line_of(said_.back().feed, said_.back().seq));
  return std::optional<Line>(std::move(line));
}

support::Result<std::vector<Line>> StoredTalk::since(const Heads& heads, std::size_t budget) const {
  std::lock_guard guard(lock_);
  std::vector<Line> out;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return support::fail(system_error(errno));
  std::size_t used = 0;
  for (const auto& [author, f] : by_author_) {
    auto it = heads.find(author);
    const std::uint64_t have = it == heads.end() ? 0 : it->second;
    const Feed& feed = feeds_[f];
    // With 2 lines already had and 5 in the feed, this sends seqs 3, 4 and 5 from indexes 2, 3 and
    // 4. A head beyond the feed's end sends none.
    for (std::uint64_t seq = have + 1; seq <= feed.lines.size(); ++seq) {
      const Entry& entry = feed.lines[seq - 1];
      if (!out.empty() && used + entry.length > budget) return out;
      used += entry.length;
      QIV_TRY(Line line, read_at(fd.get(), entry));
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::size_t StoredTalk::unread(std::string_view me, const ReadMarks& marks) const {
  std::lock_guard guard(lock_);
  auto mine = marks.find(id_);
  std::size_t count = 0;
  for (const auto& feed : feeds_) {
    std::uint64_t mark = 0;
    if (mine != marks.end())
      if (auto m = mine->second.find(feed.author); m != mine->second.end()) mark = m->second;
    // A mark is the highest seq read, so counting begins just after it; a talk or author without a
    // mark counts from the first line.
    for (std::uint64_t seq = mark + 1; seq <= feed.lines.size(); ++seq) {
      const char kind = feed.lines[seq - 1].kind;
      if (kind == 's') continue;
      // One's own lines aren't news, except proposals, which stay unread until marked even for the
      // device that wrote them.
      if (feed.author == me && kind != 'p') continue;
      ++count;
    }
  }
  return count;
}

std::vector<std::string> StoredTalk::files() const {
  std::lock_guard guard(lock_);
  return files_;
}

// Reads and parses every line of the file into memory, unlike said and since, which stop at a
// budget.
support::Result<Talk> StoredTalk::whole() const {
  std::lock_guard guard(lock_);
  Talk talk;
  talk.id = id_;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return support::fail(system_error(errno));
  for (const auto& [author, f] : by_author_) {
    auto& lines = talk.feeds[author];
    for (const auto& entry : feeds_[f].lines) {
      QIV_TRY(Line line, read_at(fd.get(), entry));
      lines.push_back(std::move(line));
    }
  }
  return talk;
}

const StoredTalk::Feed* StoredTalk::feed_of(std::string_view author) const {
  // The pointer leads into feeds_, which may move when a new author is added, so it must not be
  // kept across take or append.
  auto it = by_author_.find(std::string(author));
  return it == by_author_.end() ? nullptr : &feeds_[it->second];
}

// Checks one line against the feed's current end without changing anything. An error refuses the
// line, false means there is nothing to add, and true lets insert stage it.
support::Result<bool> StoredTalk::admit(const Line& line,
                                        std::map<std::string, std::pair<std::uint64_t, std::string>>& staged,
                                        std::map<std::string, std::uint64_t>& staged_at) const {
  std::optional<admit::Tip> tip;
  auto it = by_author_.find(line.author);
  if (auto s = staged.find(line.author); s != staged.end()) {
    // Staged lines come before the index, so a batch can carry several lines in a row by one
    // author: after seq 4 is staged, seq 5 is checked against it although neither is on disk.
    tip = admit::Tip{s->second.first, s->second.second, staged_at.at(line.author)};
  } else if (it != by_author_.end()) {
    const Feed& feed = feeds_[it->second];
    tip = admit::Tip{feed.lines.size(), feed.tip, feed.lines.back().at};
  }
  auto id_at = [&](std::uint64_t seq) -> support::Result<std::optional<std::string>> {
    // Past the indexed lines there is no id to compare; below that the line is read back from the
    // file, as the index keeps only the tip's id.
    if (it == by_author_.end() || seq > feeds_[it->second].lines.size()) return std::nullopt;
    QIV_TRY(Line held, line_of(it->second, seq));
    return std::optional<std::string>(held.id());
  };
  return admit::check(line, id_, &start_, members(), tip ? &*tip : nullptr, id_at);
}

// The caller holds the lock, has refreshed the index and has had the lines admitted in this order.
// They are written and flushed first and indexed after, so a failed write leaves the index without
// them.
support::Status StoredTalk::append(const std::vector<Line>& lines) {
  if (lines.empty()) return {};
  std::string bytes;
  std::vector<std::uint32_t> lengths;
  for (const auto& line : lines) {
    const std::size_t before = bytes.size();
    line.append_json(bytes);
    bytes += '\n';
    lengths.push_back(static_cast<std::uint32_t>(bytes.size() - before));
  }
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) return support::fail(system_error(errno));
  auto written = qiv_p2p_base::records::write_all(fd.get(), bytes);
  if (written) written = qiv_p2p_base::store::flush_file(fd.get());
  if (!written) {
    // The file goes back to what is held, so the next line follows the
    // feeds the node knows; should that fail too, the next use reads the
    // file again.
    if (::ftruncate(fd.get(), static_cast<off_t>(size_)) != 0) size_ = ~std::uint64_t{0};
    return std::unexpected(std::move(written.error()));
  }
  bytes_written.fetch_add(bytes.size(), std::memory_order_relaxed);
  // Offsets are reckoned from the size known before the write, the place where these lines should
  // have landed.
  std::uint64_t offset = size_;
  const auto& feeds = feeds_;
  auto less = [&feeds](const SaidRef& a, const SaidRef& b) {
    return std::tie(a.at, feeds[a.feed].author, a.seq) < std::tie(b.at, feeds[b.feed].author, b.seq);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t said_before = said_.size();
    take(lines[i], offset, lengths[i]);
    // take leaves the tip alone, and the next line's prev and checks depend on it.
    feeds_[by_author_.at(lines[i].author)].tip = lines[i].id();
    offset += lengths[i];
    // Lines mostly come newest last: the said order grows at its end.
    if (said_.size() > said_before && said_before > 0 && less(said_.back(), said_[said_before - 1])) {
      SaidRef ref = said_.back();
      said_.pop_back();
      // Moves a late line to its place by time: after 10, 20 and 30, a line at 15 is taken off the
      // end and put second.
      said_.insert(std::upper_bound(said_.begin(), said_.end(), ref, less), ref);
    }
  }
  auto stamp = stamp_of(path_);
  if (!stamp || stamp->size != offset) {
    // The file isn't the length these lines account for, so the offsets can't be relied on. This
    // size matches no real file and makes the next refresh load again.
    size_ = ~std::uint64_t{0};
  } else {
    size_ = stamp->size;
    changed_ = stamp->changed;
    inode_ = stamp->inode;
  }
  return {};
}

// Refused lines are collected in skipped and lines with nothing to add are dropped, neither
// stopping the rest. What remains goes to append as one write, so if that fails nothing is added.
support::Result<StoredTalk::Merge> StoredTalk::insert(std::vector<Line> lines) {
  std::lock_guard guard(lock_);
  // Another process may have written to the file; the checks and offsets below need its present
  // end.
  QIV_TRY_VOID(StoredAccess::refresh(*this));
  Merge merge;
  std::map<std::string, std::pair<std::uint64_t, std::string>> staged;
  std::map<std::string, std::uint64_t> staged_at;
  std::vector<Line> fresh;
  for (auto& line : lines) {
    auto admitted = admit(line, staged, staged_at);
    if (!admitted) {
      merge.skipped.push_back(std::move(admitted.error()));
      continue;
    }
    if (!*admitted) continue;
    // Has to precede the move into fresh, which empties the line.
    staged[line.author] = {line.seq, line.id()};
    staged_at[line.author] = line.at;
    fresh.push_back(std::move(line));
  }
  QIV_TRY_VOID(append(fresh));
  merge.added = fresh.size();
  return merge;
}

// Sets seq to the first line by this author with this cmd, counting only proposals if propose is
// set. seq means something only when the result is true.
bool StoredTalk::said_by_cmd(std::string_view author, std::string_view cmd, bool propose, std::uint64_t& seq) const {
  auto it = by_author_.find(std::string(author));
  if (it == by_author_.end()) return false;
  const auto& commands = commands_[it->second];
  auto c = commands.find(std::string(cmd));
  if (c == commands.end()) return false;
  seq = propose ? c->second.propose : c->second.any;
  return seq != 0;
}

support::Result<Line> StoredTalk::say_locked(const qiv_identity::Secret& secret, std::string_view kind, json body,
                                             std::uint64_t at) {
  Line line;
  line.author = secret.public_key().to_string();
  line.v = 1;
  line.talk = id_;
  const Feed* feed = feed_of(line.author);
  if (feed != nullptr && !feed->lines.empty()) {
    line.seq = feed->lines.size() + 1;
    line.prev = feed->tip;
    // Keeps times within a feed from going backwards when the clock does: with the last line at
    // 500 and a clock at 480, the new line gets 500.
    line.at = std::max(at, feed->lines.back().at);
  } else {
    line.seq = 1;
    line.at = at;
  }
  line.kind = std::string(kind);
  line.body = std::move(body);
  // The fields above must be final by now, since the signature is made over this message.
  std::string message = line.signed_message();
  line.sig = support::hex_encode(secret.sign(support::as_bytes(message)));
  std::map<std::string, std::pair<std::uint64_t, std::string>> staged;
  std::map<std::string, std::uint64_t> staged_at;
  // One's own line goes through the same check as a received one, so a line refused there isn't
  // written here.
  QIV_TRY_VOID(admit(line, staged, staged_at));
  QIV_TRY_VOID(append({line}));
  return line;
}

support::Result<Line> StoredTalk::say_with(const qiv_identity::Secret& secret, std::string_view text,
                                           std::string_view cmd, std::uint64_t at, std::optional<json> file) {
  std::lock_guard guard(lock_);
  QIV_TRY_VOID(StoredAccess::refresh(*this));
  const std::string me = secret.public_key().to_string();
  if (!has_member(me)) return support::fail("this device isn't in this talk");
  // Makes a retry harmless: the same cmd from this device returns the line already said, whatever
  // its kind or text, and writes nothing.
  if (std::uint64_t seq = 0; said_by_cmd(me, cmd, false, seq)) return line_of(by_author_.at(me), seq);
  // The line's body sits one level below the line: a deeper file value
  // would make a line that no reader takes back.
  if (file && json_read::nests_deeper(*file, json_read::kMaxLineLevel - 2))
    return support::fail(json_read::too_deep_error(json_read::kMaxLineLevel));
  json body = json::object();
  body["cmd"] = std::string(cmd);
  body["text"] = std::string(text);
  if (file) body["file"] = std::move(*file);
  return say_locked(secret, "say", std::move(body), at);
}

support::Result<Line> StoredTalk::propose(const qiv_identity::Secret& secret, std::string_view guest_id,
                                          std::string_view text, std::string_view cmd, std::uint64_t at) {
  std::lock_guard guard(lock_);
  QIV_TRY_VOID(StoredAccess::refresh(*this));
  auto mine = guest();
  if (!mine || *mine != guest_id) return support::fail("not this guest's talk");
  const std::string me = secret.public_key().to_string();
  if (!has_member(me)) return support::fail("this device isn't in this talk");
  // Only an earlier proposal counts as a repeat here; a plain say with the same cmd doesn't stop a
  // new proposal.
  if (std::uint64_t seq = 0; said_by_cmd(me, cmd, true, seq)) return line_of(by_author_.at(me), seq);
  json body = json::object();
  body["cmd"] = std::string(cmd);
  body["from"] = std::string(guest_id);
  body["text"] = std::string(text);
  return say_locked(secret, "propose", std::move(body), at);
}

support::Status StoredTalk::mark_read() const {
  ReadMarks marks = Talk::read_marks();
  {
    std::lock_guard guard(lock_);
    auto& mine = marks[id_];
    for (const auto& feed : feeds_) {
      std::uint64_t top = feed.lines.size();
      // A feed holding just the start line gets no mark; unread doesn't count that line anyway.
      if (top == 1 && feed.lines[0].kind == 's') continue;
      auto& m = mine[feed.author];
      // A mark only moves up, so a saved mark above this copy's line count isn't lowered.
      m = std::max<std::uint64_t>(m, top);
    }
  }
  return Talk::save_read_marks(marks);
}

}  // namespace qiv_p2p_talk
