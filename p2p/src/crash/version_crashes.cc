/*
 * Runs two paired nodes that keep one folder in step, kills the receiving one in the middle of an
 * arrival, and tests that nothing was lost. Setup starts and pairs the nodes and waits for the
 * first version to cross. Each round then edits and saves on the desk, follows the laptop's file
 * landings through inotify up to a chosen moment, kills and restarts the laptop, waits for both
 * sides to agree, and checks them. Version ids and edit tokens pile up over the whole run, so a
 * later round also catches the loss of something an earlier one made.
 */
#include "crash/version_crashes.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/testing/nodes.h"
#include "versions/testing/fixture.h"
#include "versions/versions.h"

namespace qiv_crash {

namespace {

namespace fs = std::filesystem;
namespace t = qiv_p2p::serve::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Presence at a thirtieth of its length, so a restarted node is linked
// again within a second or two.
const t::Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

// When the taker dies: at a random moment after the giver's save, or as
// the n-th file of the arrival, its last file, or the seen cache after its
// first file lands.
enum class Moment { Random, File, LastFile, Seen };

const char* name_of(Moment m) {
  switch (m) {
    case Moment::Random: return "a random moment";
    case Moment::File: return "a file";
    case Moment::LastFile: return "the last file";
    case Moment::Seen: return "the seen cache";
  }
  return "?";
}

constexpr int kFiles = 8;

std::string file_name(int k) { return "f" + std::to_string(k) + ".txt"; }

// Tells an id from other output by its shape: exactly 40 hex digits. The cast matters because
// isxdigit is undefined for a negative char.
bool is_id(const std::string& word) {
  return word.size() == 40 &&
         std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// A file that can't be opened reads as an empty string, which lets edit() start a new file when
// its target isn't there.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes in place rather than by rename, so it raises no IN_MOVED_TO event: the test's own edits
// in the watched folder are not taken for landings.
void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Relative path to content of every regular file below `folder`.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Errors go to ec instead of throwing, since files may come and go during the walk. A missing
  // folder gives an empty map, and an error midway gives what was gathered so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = it->path().lexically_relative(folder).string();
    if (rel.find(".qiv-part") != std::string::npos) continue;
    out[rel] = read_all(it->path());
  }
  return out;
}

// Names renamed into watched folders (the arrival's files, the seen cache).
class Landings {
 public:
  // Non-blocking, so a read can't hang when no event is queued; close-on-exec, so programs started
  // later don't inherit the descriptor. A failure leaves -1, which watch() turns into false.
  Landings() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~Landings() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Watches the folder itself, not its subfolders. Events of all watched folders share one queue
  // and keep only the bare name, so the caller has to work out which folder a name belongs to.
  bool watch(const fs::path& folder) { return fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) >= 0; }
  // The next name landed, up to `bound`.
  std::optional<std::string> next(milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // One read can bring several names. They wait in pending_ and are handed out one per call, in
    // order, before the deadline is looked at again.
    while (pending_.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      // Waits at most 100 ms at a time; a timeout or an interrupted poll goes back to the deadline
      // test.
      if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      alignas(inotify_event) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Events vary in length: a 16-byte header, then len bytes of null-padded name. For f3.txt
      // with len 16 the step is 32 bytes, so it must use len and not the name's own length. A
      // failed read gives -1 and skips the loop.
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        if (ev->len > 0) pending_.emplace_back(ev->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    std::string out = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return out;
  }

 private:
  int fd_;
  std::vector<std::string> pending_;
};

struct Counts {
  int rounds = 0, landed = 0, edited = 0, unsaved = 0;
};

class Crashes {
 public:
  Crashes(std::mt19937_64& random, Report& report) : random_(random), report_(report) {
    qiv_versions::testing::start_libgit2_without_config();
    // The shell exits with 0 only if git ran. The answer chooses between the two ways
    // check_objects() works.
    has_git_ = std::system((qiv_versions::testing::Fixture::git_program() + " --version >/dev/null 2>&1").c_str()) == 0;
  }
  ~Crashes() { git_libgit2_shutdown(); }

  bool start() {
    // Must come before the nodes start, because child processes inherit the network namespace of
    // the process that starts them.
    if (auto why = t::enter_own_network(); !why.empty())
      return stop("nodes run only in a network namespace of their own: " + why);
    if (auto started = a_.start(); !started) return stop(std::string("desk: ") + started.message());
    if (auto started = b_.start(); !started) return stop(std::string("laptop: ") + started.message());
    t::Paired paired;
    if (auto ok = t::pair(a_, b_, paired); !ok) return stop(ok.message());
    if (paired.join.status != 0 || paired.invite.status != 0) return stop("pairing failed: " + paired.join.err);
    da_ = a_.user_home() / "docs";
    db_ = b_.user_home() / "docs";
    for (int k = 0; k < kFiles; ++k) write_all(da_ / file_name(k), "first " + std::to_string(k) + "\n");
    t::Ran kept = a_.run({"versions", "keep", da_.string()});
    if (kept.status != 0) return stop("keep failed: " + kept.out + kept.err);
    // round() needs the laptop's folder and its store to exist: store_of() throws on a missing
    // folder, and inotify can't watch one.
    if (!t::wait_until([&] { return !list(b_, db_).empty(); }, 60s, 200ms))
      return stop("the kept folder did not reach the laptop: " + b_.stderr_text());
    return true;
  }

  // Returns false only when the run can't go on, as when the laptop won't restart. Failures found
  // by settle() and check() are reported and the next round still runs.
  bool round(int n) {
    const Moment moment = pick();
    Counts& counts = counts_[moment];
    ++counts.rounds;
    const std::string label = "round " + std::to_string(n) + " (" + name_of(moment) + ")";

    // Now and then the laptop's user has changed a file the version does
    // not yet hold: the arrival then merges.
    if (chance(3)) {
      ++counts.unsaved;
      edit(db_ / file_name(pick_file()), "laptop before " + std::to_string(n));
    }
    // The desk edits some files (and now and then a large one, so that
    // the arrival takes a while) and saves.
    std::set<std::string> written;
    const int edits = 1 + static_cast<int>(random_() % 3);
    // Picks can repeat, so written holds distinct names. Picks f2, f5, f2 write f2 twice and leave
    // a size of 2, and the last-file moment then waits for two landings, not three.
    for (int i = 0; i < edits; ++i) {
      const std::string name = file_name(pick_file());
      write_all(da_ / name, "desk " + std::to_string(n) + " " + std::to_string(i) + "\n" + filler(200));
      written.insert(name);
    }
    if (chance(4)) {
      // Between 2 MiB and one byte under 6 MiB.
      write_all(da_ / "large.bin", filler((2u << 20) + random_() % (4u << 20)));
      written.insert("large.bin");
    }

    // The watches must be in place before the save, or files that land quickly would be missed.
    Landings landings;
    if (!landings.watch(db_) || !landings.watch(store_of(b_, db_)))
      return stop(label + ": can't watch the laptop's folders");
    t::Ran saved = a_.run({"versions", "save", da_.string()});
    if (saved.status == 0 && is_id(first_word(saved.out))) reported_.insert(first_word(saved.out));

    // Up to the moment, then the kill; the user's edit as the first file
    // lands.
    const bool edit_while = moment != Moment::Random && chance(2);
    // From 1 to the number of distinct files written; that is at least one, so the modulo never
    // divides by zero.
    const int nth = 1 + static_cast<int>(random_() % written.size());
    // The user's edit goes to the last text file the arrival writes, which
    // it has yet to write when its first file lands.
    std::string target;
    // The set is sorted, so the last match wins: f1.txt, f4.txt and large.bin give f4.txt. Each
    // round writes a text file, so target is never empty.
    for (const auto& name : written)
      if (name != "large.bin") target = name;
    if (moment == Moment::Random) {
      // From 0 to 899 ms, so the kill may come before anything arrives. Landings aren't read on
      // this path, and the landed and edited counts for this moment stay 0.
      std::this_thread::sleep_for(milliseconds(random_() % 900));
    } else {
      int files = 0;
      bool seen_wait = false;
      // If the chosen moment doesn't come within 20 s the loop ends and the kill happens anyway.
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline) {
        auto name = landings.next(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!name) break;
        // Keeps names that are final files of the kept folder, as the queue also carries renames
        // inside the store.
        const bool in_folder = !name->starts_with('.') && name->find(".qiv-part") == std::string::npos &&
                               *name != "seen.json" && fs::exists(db_ / *name);
        // The counter moves only for files in the folder and equals 1 just once, so the user's
        // edit is made at most once a round.
        if (in_folder && ++files == 1) {
          ++counts.landed;
          if (edit_while) {
            ++counts.edited;
            edit(db_ / target, "laptop while " + std::to_string(n));
          }
        }
        if (moment == Moment::File && in_folder && files >= nth) break;
        if (moment == Moment::LastFile && in_folder && files >= static_cast<int>(written.size())) break;
        // A seen.json that lands before any file doesn't count: for seen.json, f2.txt, seen.json
        // the kill follows the second one.
        if (moment == Moment::Seen && files > 0) seen_wait = true;
        if (moment == Moment::Seen && seen_wait && *name == "seen.json") break;
      }
    }
    // SIGKILL can't be caught, so the node gets no chance to finish or tidy up and must recover
    // from what it had already written.
    b_.kill9();
    if (auto started = b_.restart(); !started) return stop(label + ": the laptop did not start again: " + started.message());
    settle(label);
    check(label);
    return true;
  }

  void finish() {
    check("at the end");
    for (const auto& [moment, c] : counts_)
      report_.note("versions: killed at " + std::string(name_of(moment)) + ": " + std::to_string(c.rounds) +
                   " rounds, " + std::to_string(c.landed) + " with files landing before the kill, " +
                   std::to_string(c.edited) + " with an edit as they landed, " + std::to_string(c.unsaved) +
                   " with an unsaved edit before");
    report_.note("versions: " + std::to_string(reported_.size()) + " versions reported, " +
                 std::to_string(edits_.size()) + " edits, " + std::to_string(lost_.size()) +
                 " of them lost on a device; " +
                 std::to_string(second_parent_only_) + " seen only behind a merge's second parent (not in `versions list`); " +
                 std::to_string(unsettled_) + " rounds that did not settle; objects checked by " +
                 (has_git_ ? "git fsck --strict" : "reading every version"));
  }

 private:
  bool stop(const std::string& why) {
    report_.fail("versions: " + why);
    return false;
  }
  // True about once in `in` draws. No draw depends on how the nodes behave, so the same generator
  // state repeats the same choices, though not the same timing.
  bool chance(int in) { return random_() % static_cast<unsigned>(in) == 0; }
  int pick_file() { return static_cast<int>(random_() % kFiles); }
  Moment pick() {
    switch (random_() % 4) {
      case 0: return Moment::Random;
      case 1: return Moment::File;
      case 2: return Moment::LastFile;
      default: return Moment::Seen;
    }
  }
  std::string filler(std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>('a' + random_() % 26);
    return out;
  }
  // The user's edit: a line no other edit has, at the end of the file.
  void edit(const fs::path& file, const std::string& what) {
    // The running number makes each token unique, and the bracket after it keeps a search for edit
    // 1 from matching inside edit 12.
    const std::string token = "edit " + std::to_string(edits_.size()) + " (" + what + ")";
    edits_.push_back(token);
    write_all(file, read_all(file) + token + "\n");
  }

  static fs::path store_of(const t::Node& node, const fs::path& folder) {
    return node.home() / "versions" / qiv_versions::Versions::id_of(fs::canonical(folder).native());
  }

  // Keeps the order of the command's output, whose first id settle() takes as the head. An empty
  // result can also mean that the command failed, so callers try again.
  std::vector<std::string> list(const t::Node& node, const fs::path& folder) {
    t::Ran ran = node.run({"versions", "list", folder.string()});
    std::vector<std::string> out;
    if (ran.status != 0) return out;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);)
      if (is_id(first_word(line))) out.push_back(first_word(line));
    return out;
  }

  // Both heads one, and both folders alike; the laptop saves now and then
  // as its user would, so that an edit kept beside an arrival goes out.
  void settle(const std::string& label) {
    const auto deadline = Clock::now() + 120s;
    auto next_save = Clock::now() + 1s;
    while (Clock::now() < deadline) {
      auto ha = list(a_, da_), hb = list(b_, db_);
      // The empty tests guard front() and keep two failed listings from passing as agreement.
      // Folder contents are read only once the heads match.
      if (!ha.empty() && !hb.empty() && ha.front() == hb.front() && contents_of(da_) == contents_of(db_)) return;
      if (Clock::now() >= next_save) {
        t::Ran saved = b_.run({"versions", "save", db_.string()});
        // These saves make versions too, so their ids join those that both histories must hold.
        if (saved.status == 0 && is_id(first_word(saved.out))) reported_.insert(first_word(saved.out));
        next_save = Clock::now() + 4s;
      }
      std::this_thread::sleep_for(300ms);
    }
    ++unsettled_;
    report_.fail(label + ": the two devices did not settle in 120 s");
  }

  // Every reported or listed version in the history of both; every edit in
  // a folder or a version; every object readable.
  void check(const std::string& label) {
    // Ids are gathered from both devices before either is checked; in a single pass the desk would
    // be checked without the ids only the laptop lists.
    for (const t::Node* node : {&a_, &b_}) {
      const fs::path folder = node == &a_ ? da_ : db_;
      for (const auto& id : list(*node, folder)) reported_.insert(id);
    }
    for (const t::Node* node : {&a_, &b_}) {
      const fs::path folder = node == &a_ ? da_ : db_;
      qiv_versions::Versions store(node->home() / "versions");
      auto found = store.find(folder);
      if (!found || !*found) {
        report_.fail(label + ": the " + node->name() + "'s store of the folder doesn't open");
        continue;
      }
      const qiv_versions::Folder& f = **found;
      auto all = f.commits();
      if (!all) {
        report_.fail(label + ": the " + node->name() + "'s history doesn't read: " + all.error().to_string());
        continue;
      }
      const std::set<std::string> history(all->begin(), all->end());
      auto listed_now = list(*node, folder);
      const std::set<std::string> listed(listed_now.begin(), listed_now.end());
      for (const auto& id : reported_) {
        if (!history.contains(id) && lost_.insert(node->name() + id).second)
          report_.fail(label + ": version " + id + ", reported, is not in the " + node->name() + "'s history");
        else if (!listed.contains(id) && node == &b_ && second_parent_.insert(id).second)
          ++second_parent_only_;
      }
      check_edits(label, *node, folder, f, *all);
      check_objects(label, *node, folder, f, *all);
    }
  }

  void check_edits(const std::string& label, const t::Node& node, const fs::path& folder,
                   const qiv_versions::Folder& f, const std::vector<std::string>& history) {
    std::string here;
    for (const auto& [_, content] : contents_of(folder)) here += content;
    std::string versions;
    std::set<std::string> blobs;
    for (const auto& id : history) {
      git_oid raw;
      if (git_oid_fromstr(&raw, id.c_str()) < 0) continue;
      auto files = f.files_of(raw);
      if (!files) continue;  // check_objects says so
      for (const auto& [path, item] : *files) {
        // Skips large.bin, which edit() never touches, and blobs already read, since versions
        // share the content of unchanged files.
        if (path == "large.bin" || !blobs.insert(qiv_versions::hex_of(item.oid)).second) continue;
        if (auto object = f.read_object(item.oid)) versions += object->bytes;
      }
    }
    // Goes through the edits of all rounds so far, and each must be found on this device. Any file
    // will do, so an edit kept under another name counts as present.
    for (const auto& token : edits_)
      if (here.find(token) == std::string::npos && versions.find(token) == std::string::npos &&
          lost_.insert(node.name() + token).second)
        report_.fail(label + ": \"" + token + "\" is in no file and no version on the " + node.name());
  }

  void check_objects(const std::string& label, const t::Node& node, const fs::path& folder,
                     const qiv_versions::Folder& f, const std::vector<std::string>& history) {
    if (has_git_) {
      const std::string cmd = qiv_versions::testing::Fixture::git_program() + " --git-dir='" +
                              (store_of(node, folder) / "repo").string() + "' fsck --strict 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      std::string out;
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      // The output is read to its end first: closing early could cut git off while it still
      // writes, and its messages go into the report.
      if (int status = ::pclose(p); status != 0)
        report_.fail(label + ": git fsck --strict on the " + node.name() + "'s store: " + out);
      return;
    }
    // Without git, reads every file of every version through the library; objects that no version
    // reaches are not visited.
    for (const auto& id : history) {
      git_oid raw;
      git_oid_fromstr(&raw, id.c_str());
      auto files = f.files_of(raw);
      if (!files) {
        report_.fail(label + ": version " + id + " on the " + node.name() + " doesn't read: " + files.error().to_string());
        continue;
      }
      for (const auto& [path, item] : *files)
        if (auto object = f.read_object(item.oid); !object)
          report_.fail(label + ": " + path + " of " + id + " on the " + node.name() + " doesn't read: " +
                       object.error().to_string());
    }
  }

  std::mt19937_64& random_;
  Report& report_;
  bool has_git_ = false;
  t::Node a_{"desk", kFast}, b_{"laptop", kFast};
  fs::path da_, db_;
  // Ids printed by a save or a listing on either device. It only grows, so each check covers all
  // earlier rounds.
  std::set<std::string> reported_;
  std::set<std::string> second_parent_;
  std::set<std::string> lost_;  // device name and version or edit, reported once
  int second_parent_only_ = 0;
  int unsettled_ = 0;
  std::vector<std::string> edits_;
  std::map<Moment, Counts> counts_;
};

}  // namespace

// If setup or a round can't go on, the run ends without the closing check and summary. A count of
// 0 still does the setup and the closing check.
void version_crashes(int count, std::mt19937_64& random, Report& report) {
  Crashes crashes(random, report);
  if (!crashes.start()) return;
  for (int n = 1; n <= count; ++n)
    if (!crashes.round(n)) return;
  crashes.finish();
}

}  // namespace qiv_crash
