/*
 * Kills a process that writes to a blob store while the store's collector runs, then compares the
 * store with what that process had noted. The parent starts its own executable as a child, kills
 * it, replays the journal and checks the reopened store, round after round. Store folder and
 * journal are what the two processes share, and both last through all the rounds, so expectations
 * add up. The order of journal lines around each store call is what lets the parent tell a broken
 * promise from a change the kill cut short.
 */
#include "crash/collector_crashes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/async/testing/run.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/store/fs/store.h"

extern char** environ;

namespace qiv_crash {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = varrow_blobs::api;
namespace vfs = varrow_blobs::store::fs;
using varrow_blobs::Hash;
using varrow_blobs::HashAndFormat;
using varrow_blobs::util::temp_tag::TempTag;

// With `collect` false the gc option stays unset, so the check after a kill sees what the kill
// left and not what a collector made of it.
asio::awaitable<support::Result<vfs::FsStore>> open_store(const fs::path& root, bool collect) {
  vfs::options::Options opts;
  opts.path = vfs::PathOptions{root / "data", root / "temp"};
  if (collect) opts.gc = varrow_blobs::store::gc::GcConfig{std::chrono::milliseconds(1), nullptr};
  co_return co_await vfs::FsStore::load_with_opts(root / "blobs.db", std::move(opts));
}

// Ends the store and waits until its thread is gone.
asio::awaitable<void> close_store(std::optional<api::Store>& client, vfs::FsStore& store) {
  client.reset();
  // `stopped()` has to be called while `store` still owns its state. The block then moves the
  // store into a local that dies at the brace, and the wait begins after that.
  auto stopped = store.stopped();
  { auto gone = std::move(store); }
  co_await std::move(stopped);
}

// Whether the store gives the whole blob `hash`; why not otherwise.
asio::awaitable<std::string> whole(const api::Store& store, const Hash& hash) {
  auto bytes = co_await store.blobs().get_bytes(hash);
  if (!bytes) co_return bytes.error().to_string();
  // The bytes are hashed again here, so a blob that reads without an error but with wrong content
  // counts as not whole too.
  if (Hash::of(bytes->span()) != hash) co_return "other bytes (" + std::to_string(bytes->size()) + ")";
  co_return "";
}

// ---- the child ----

class Journal {
 public:
  // O_APPEND puts each run's lines after those of the earlier runs. A failed open shows up at the
  // first line(), which aborts.
  explicit Journal(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  // One write per line: a kill never leaves half a line behind a whole one.
  void line(const std::string& text) {
    // Text and newline are joined first so that one write carries both. Once write returns, the
    // kernel has the line and SIGKILL can't take it back, as it could with a stream's unflushed
    // buffer.
    const std::string with = text + "\n";
    if (fd_ < 0 || ::write(fd_, with.data(), with.size()) != static_cast<ssize_t>(with.size())) std::abort();
  }

 private:
  int fd_;
};

// Loops until the process is killed; the one other way out is the exit when the store does not
// open. `run` goes into the tag names, so no two runs use the same name.
asio::awaitable<void> churn(const fs::path& root, Journal& journal, std::mt19937_64& random, int run) {
  auto opened = co_await open_store(root, true);
  if (!opened) {
    journal.line("FAIL run " + std::to_string(run) + ": the store did not open: " + opened.error().to_string());
    std::_Exit(2);
  }
  const api::Store store(*opened);
  std::deque<TempTag> held;
  std::vector<std::pair<std::string, Hash>> tagged;  // by this run
  std::uint64_t checks = 0;
  for (std::uint64_t n = 0;; ++n) {
    // A quarter inside the database, the rest in files of their own.
    const bool small = std::uniform_int_distribution<int>(0, 3)(random) == 0;
    const std::size_t size = small ? std::uniform_int_distribution<std::size_t>(1, 16000)(random)
                                   : std::uniform_int_distribution<std::size_t>(16385, 300000)(random);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    api::blobs::ImportBytes req{support::SharedBytes(std::move(bytes)), varrow_blobs::BlobFormat::Raw,
                                api::proto::Scope::global()};
    auto progress = store.blobs().add_bytes_impl(std::move(req));
    auto added = co_await std::move(progress).temp_tag();
    if (!added) {
      journal.line("FAIL run " + std::to_string(run) + ": an add failed: " + added.error().to_string());
      continue;
    }
    // `tag` keeps the new blob from the collector until a named tag takes over. It must live past
    // the tags().set below, or the blob could be collected before its name is stored.
    TempTag tag = std::move(*added);
    // Copied now, because two of the cases below move `tag` away and still need the hash or
    // journal it.
    const Hash hash = tag.hash();
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:
      case 1: {
        // A new tag, or an old one of this run pointed at the new blob (its
        // old blob is let go).
        std::string name = "t-" + std::to_string(run) + "-" + std::to_string(n);
        // `before` stays empty for a new name such as "t-3-17" (run 3, step 17). When set, it is
        // the hash the re-pointed tag gives up.
        std::optional<Hash> before;
        if (!tagged.empty() && std::uniform_int_distribution<int>(0, 2)(random) == 0) {
          auto& old = tagged[std::uniform_int_distribution<std::size_t>(0, tagged.size() - 1)(random)];
          name = old.first;
          before = old.second;
        }
        // Must come before the set. If the kill lands after the store took the new value but
        // before the "tag" line, this line is how the parent knows that value is allowed.
        journal.line("intent " + name + " " + hash.to_hex());
        auto set = co_await store.tags().set(name, HashAndFormat::raw(hash));
        if (!set) {
          journal.line("FAIL run " + std::to_string(run) + ": setting tag " + name + " failed: " + set.error().to_string());
          break;
        }
        // Written once the set has succeeded: from this line on the parent demands the tag.
        journal.line("tag " + name + " " + hash.to_hex());
        // The old hash is called garbage after the "tag" line, when nothing by this name points at
        // it. A kill between the two lines merely leaves it out of the final count.
        if (before) {
          for (auto& t : tagged)
            if (t.first == name) t.second = hash;
          journal.line("garbage " + before->to_hex());
        } else {
          tagged.emplace_back(name, hash);
        }
        break;
      }
      case 2:
        held.push_back(std::move(tag));
        // The 17th tag pushes out the oldest, so 16 stay held. The hash is copied before pop_front
        // destroys the tag it came from.
        if (held.size() > 16) {
          const Hash let_go = held.front().hash();
          held.pop_front();
          journal.line("garbage " + let_go.to_hex());
        }
        break;
      default: {
        { auto dropped = std::move(tag); }
        // The block above has already destroyed the tag, so the line is never ahead of the
        // release.
        journal.line("garbage " + hash.to_hex());
        break;
      }
    }
    // What a temporary tag holds, and one tagged blob, are whole while the
    // collector runs beside.
    for (const TempTag& h : held) {
      const std::string why = co_await whole(store, h.hash());
      if (!why.empty())
        journal.line("FAIL run " + std::to_string(run) + ": the temporarily tagged blob " + h.hash().to_hex() +
                     " is not whole while held: " + why);
      ++checks;
    }
    if (!tagged.empty()) {
      const auto& [name, h] = tagged[std::uniform_int_distribution<std::size_t>(0, tagged.size() - 1)(random)];
      const std::string why = co_await whole(store, h);
      if (!why.empty())
        journal.line("FAIL run " + std::to_string(run) + ": the blob of tag " + name + ", " + h.to_hex() +
                     ", is not whole while tagged: " + why);
      ++checks;
    }
    // The exchange resets the counter, so a line covers one step: 16 held blobs and one tagged
    // give "checks 17". The parent adds the lines up.
    journal.line("checks " + std::to_string(std::exchange(checks, 0)));
  }
}

// ---- the parent ----

// A tag as the journal tells it: the value the store confirmed last, and
// one it was being set to when the kill came.
struct Expected {
  // A `pending` left by a kill stays for good, since later runs use other names.
  std::optional<std::string> confirmed, pending;
};

struct Journaled {
  std::map<std::string, Expected> tags;
  std::set<std::string> garbage;
  std::vector<std::string> failures;
  std::uint64_t checks = 0;
};

// Replays the whole journal from its first line, so the result replaces the earlier one instead of
// being added to it.
Journaled read_journal(const fs::path& path) {
  Journaled out;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream lines(text);
  std::string line;
  std::uint64_t run_checks = 0;
  while (std::getline(lines, line)) {
    // getline reaches the end of the text inside the loop just when the last line has no newline.
    // Taken as it is, such a line could confirm a hash with half its digits.
    if (lines.eof() && !text.ends_with('\n')) break;  // cut by the kill
    std::istringstream words(line);
    std::string word, name, hex;
    words >> word;
    if (word == "FAIL") {
      out.failures.push_back(line.substr(5));
    } else if (word == "intent" && words >> name >> hex) {
      // "intent t-1-0 A", "tag t-1-0 A", "intent t-1-0 B" and then a kill leave A confirmed and B
      // pending, and check_tags accepts either.
      out.tags[name].pending = hex;
    } else if (word == "tag" && words >> name >> hex) {
      out.tags[name].confirmed = hex;
      out.tags[name].pending.reset();
      // A hash that is tagged after it was let go is wanted again and must not be expected to
      // vanish.
      out.garbage.erase(hex);
    } else if (word == "garbage" && words >> hex) {
      out.garbage.insert(hex);
    } else if (word == "checks" && words >> run_checks) {
      out.checks += run_checks;
    }
  }
  return out;
}

// Every tag confirmed in the journal names a whole blob in the store; one
// that was being changed names one of its two values (or is still absent,
// when it was new).
asio::awaitable<void> check_tags(const api::Store& store, const Journaled& journal, const std::string& label,
                                 Report& report) {
  std::map<std::string, Hash> found;
  auto stream = co_await store.tags().list_with_opts(api::tags::ListTagsRequest::all());
  if (!stream) {
    report.fail(label + ": the tags can't be listed: " + stream.error().to_string());
    co_return;
  }
  while (auto item = co_await stream->next()) {
    if (!*item) {
      report.fail(label + ": the tag listing failed: " + item->error().to_string());
      // Comparing against a listing cut short would report tags as gone that were merely not read.
      co_return;
    }
    found.insert_or_assign((*item)->name.display(), (*item)->hash);
  }
  for (const auto& [name, expected] : journal.tags) {
    // Both sides go through display(), so the keys match whatever form it gives a name.
    auto it = found.find(varrow_blobs::Tag(name).display());
    if (it == found.end()) {
      if (expected.confirmed) report.fail(label + ": tag " + name + " is gone");
      continue;
    }
    const std::string hex = it->second.to_hex();
    if (hex != expected.confirmed.value_or("") && hex != expected.pending.value_or("")) {
      report.fail(label + ": tag " + name + " names " + hex + ", which it was never set to");
      continue;
    }
    const std::string why = co_await whole(store, it->second);
    if (!why.empty()) report.fail(label + ": the blob of tag " + name + ", " + hex + ", is not whole: " + why);
  }
}

asio::awaitable<std::set<std::string>> stored(const api::Store& store) {
  std::set<std::string> out;
  auto listing = store.blobs().list();
  auto stream = co_await std::move(listing).stream();
  if (!stream) co_return out;
  while (auto item = co_await stream->next())
    if (*item) out.insert((*item)->to_hex());
  co_return out;
}

pid_t start_child(const fs::path& root, const fs::path& journal, std::uint64_t seed, int run) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Six arguments in the order main reads them; the numbers travel as decimal text.
  std::vector<std::string> args{exe, kChildFlag, root.string(), journal.string(), std::to_string(seed),
                                std::to_string(run)};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

int collector_child(const std::string& root, const std::string& journal, std::uint64_t seed, int run) {
  Journal j(journal);
  std::mt19937_64 random(seed);
  // churn keeps a reference to the fs::path made from `root` here, a temporary that lives until
  // this statement ends, so call and run belong in one expression.
  support::async::testing::run(churn(root, j, random, run));
  return 1;
}

void collector_crashes(int count, std::mt19937_64& random, Report& report) {
  char pattern[] = "/tmp/qiv-crash-gc-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    report.fail("collector: can't make a scratch folder");
    return;
  }
  const fs::path scratch = pattern;
  const fs::path root = scratch / "files", journal_path = scratch / "journal";
  // The journal's failures grow from run to run; this index makes each one reported once.
  std::size_t failures_seen = 0;
  Journaled journal;
  for (int run = 1; run <= count; ++run) {
    const std::string label = "collector run " + std::to_string(run);
    const pid_t child = start_child(root, journal_path, random(), run);
    if (child <= 0) {
      report.fail(label + ": can't start the child");
      break;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2500)(random)));
    ::kill(child, SIGKILL);
    // A child that ended early stays a zombie until waitpid, so its pid still names it when the
    // kill is sent, and the status shows its own exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status))
      report.fail(label + ": the child ended by itself, status " + std::to_string(status));

    journal = read_journal(journal_path);
    for (; failures_seen < journal.failures.size(); ++failures_seen)
      report.fail("collector: " + journal.failures[failures_seen]);
    support::async::testing::run([&]() -> asio::awaitable<void> {
      auto opened = co_await open_store(root, false);
      if (!opened) {
        report.fail(label + ": the store does not open after the kill: " + opened.error().to_string());
        co_return;
      }
      // An optional, so that close_store can destroy the client ahead of the store. The store must
      // be closed before the next child opens the same folder.
      std::optional<api::Store> store(std::in_place, *opened);
      co_await check_tags(*store, journal, label, report);
      co_await close_store(store, *opened);
    }());
  }

  // The reopened store's own collector: the let-go blobs go, the tagged
  // ones stay.
  std::size_t garbage = 0, removed = 0, confirmed = 0;
  for (const auto& [name, e] : journal.tags) confirmed += e.confirmed ? 1 : 0;
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto opened = co_await open_store(root, true);
    if (!opened) {
      report.fail("collector: the store does not open at the end: " + opened.error().to_string());
      co_return;
    }
    std::optional<api::Store> store(std::in_place, *opened);
    std::set<std::string> kept;
    for (const auto& [name, e] : journal.tags) {
      if (e.confirmed) kept.insert(*e.confirmed);
      // The store may hold the pending value, so its blob may rightly stay.
      if (e.pending) kept.insert(*e.pending);
    }
    std::set<std::string> let_go;
    for (const auto& hex : journal.garbage)
      if (!kept.contains(hex)) let_go.insert(hex);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Up to 200 looks, 50 ms apart, give the collector about ten seconds; the loop ends early once
    // all let-go blobs are gone. Both counts start anew at each look.
    for (int i = 0; i < 200; ++i) {
      const auto now = co_await stored(*store);
      garbage = let_go.size();
      removed = 0;
      for (const auto& hex : let_go) removed += now.contains(hex) ? 0 : 1;
      if (removed == garbage) break;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await check_tags(*store, journal, "collector at the end", report);
    co_await close_store(store, *opened);
  }());
  // Some blobs left over is no failure, and the note gives the numbers; none removed at all is.
  if (garbage > 0 && removed == 0) report.fail("collector: none of the " + std::to_string(garbage) + " let-go blobs was removed");
  report.note("collector: " + std::to_string(count) + " kills, " + std::to_string(confirmed) + " tags confirmed, " +
              std::to_string(journal.checks) + " checks of held blobs while it ran, " + std::to_string(removed) +
              " of " + std::to_string(garbage) + " let-go blobs removed");
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace qiv_crash
