#include "crash/node_crashes.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/files_seen.h"
#include "serve/testing/nodes.h"

namespace qiv_crash {

namespace {

namespace fs = std::filesystem;
namespace t = qiv_p2p::serve::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Presence at a thirtieth of its length, so a restarted node is linked
// again within a second or two.
const t::Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

enum class Kind { Share, Send, Get, Export };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::Share: return "share";
    case Kind::Send: return "send";
    case Kind::Get: return "get";
    case Kind::Export: return "export";
  }
  return "?";
}

// What a round's client answered, and whether the kill came before its
// answer was read.
struct Outcome {
  json done;  // the "done" event, or null
  json error;  // the "error" event, or null
  bool inside = false;
};

// A share answered done: the collection and the content of its one file.
struct Shared {
  std::string collection, content;
};

// A file an answered operation says it saved.
struct Saved {
  fs::path path;
  std::string content;
  std::string what;
};

struct Counts {
  int rounds = 0, done = 0, errors = 0, inside = 0;
};

class Crashes {
 public:
  Crashes(std::mt19937_64& random, Report& report) : random_(random), report_(report) {
    char pattern[] = "/tmp/qiv-crash-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) scratch_ = pattern;
  }
  ~Crashes() {
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  bool start() {
    if (scratch_.empty()) return stop("can't make a scratch folder");
    if (auto why = t::enter_own_network(); !why.empty())
      return stop("nodes run only in a network namespace of their own: " + why);
    if (auto started = a_.start(); !started) return stop(std::string("A: ") + started.message());
    if (auto started = b_.start(); !started) return stop(std::string("B: ") + started.message());
    t::Paired paired;
    if (auto ok = t::pair(a_, b_, paired); !ok) return stop(ok.message());
    if (paired.join.status != 0 || paired.invite.status != 0) return stop("pairing failed: " + paired.join.err);
    return true;
  }

  // One round: an operation, a kill inside it, the restart and the checks.
  // False when the nodes can't go on.
  bool round(int n) {
    const Kind kind = pick();
    Counts& counts = counts_[kind];
    ++counts.rounds;
    const std::string label = std::string("round ") + std::to_string(n) + " (" + name_of(kind) + ")";
    t::Node* victim = &a_;
    Outcome outcome;
    switch (kind) {
      case Kind::Share: {
        const fs::path file = new_file(n);
        outcome = killed(a_, {"share", file.string()}, a_, kind);
        if (outcome.done.is_object()) {
          const std::string collection = outcome.done.value("hash", "");
          shares_.push_back({collection, sources_.at(file)});
          if (outcome.done.value("size", std::uint64_t{0}) != fs::file_size(file))
            report_.fail(label + ": share answered a size of " + outcome.done.dump() + " for " +
                         std::to_string(fs::file_size(file)) + " bytes");
        }
        break;
      }
      case Kind::Send: {
        const fs::path file = new_file(n);
        victim = coin() ? &a_ : &b_;
        outcome = killed(a_, {"send", b_.name(), file.string()}, *victim, kind);
        if (outcome.done.is_object())
          saved_.push_back({outcome.done.value("saved", ""), sources_.at(file), label + " send of " + file.filename().string()});
        break;
      }
      case Kind::Get: {
        const Shared& shared = pick_share();
        victim = coin() ? &a_ : &b_;
        outcome = killed(b_, {"get", shared.collection}, *victim, kind);
        if (outcome.done.is_object()) {
          fetched_.push_back(shared);
          saved_.push_back({outcome.done.value("saved", ""), shared.content, label + " get by B of " + shared.collection});
        }
        break;
      }
      case Kind::Export: {
        const Shared& shared = pick_share();
        outcome = killed(a_, {"get", shared.collection}, a_, kind);
        if (outcome.done.is_object())
          saved_.push_back({outcome.done.value("saved", ""), shared.content, label + " export on A of " + shared.collection});
        break;
      }
    }
    if (outcome.done.is_object()) ++counts.done;
    if (outcome.error.is_object()) {
      ++counts.errors;
      if (!outcome.inside) whys_.insert(std::string(name_of(kind)) + ": " + outcome.error.value("why", outcome.error.dump()));
    }
    if (outcome.inside) ++counts.inside;

    if (auto started = victim->restart(); !started) {
      report_.fail(label + ": " + victim->name() + " did not start again: " + started.message());
      return false;
    }
    check(label, false);
    return true;
  }

  // Every answered share and get exported once more, then the summary.
  void finish() {
    check("at the end", true);
    for (const auto& [kind, c] : counts_)
      report_.note(std::string("node: ") + name_of(kind) + ": " + std::to_string(c.rounds) + " rounds, " +
                   std::to_string(c.inside) + " killed before the answer, " + std::to_string(c.done) +
                   " answered done, " + std::to_string(c.errors) + " answered an error");
    for (const auto& why : whys_) report_.note("node: an error answered before the kill: " + why);
  }

 private:
  bool stop(const std::string& why) {
    report_.fail("node: " + why);
    return false;
  }

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }

  Kind pick() {
    if (shares_.empty()) return Kind::Share;
    switch (std::uniform_int_distribution<int>(0, 3)(random_)) {
      case 0: return Kind::Share;
      case 1: return Kind::Send;
      case 2: return Kind::Get;
      default: return Kind::Export;
    }
  }

  const Shared& pick_share() {
    return shares_[std::uniform_int_distribution<std::size_t>(0, shares_.size() - 1)(random_)];
  }

  // A new file of a random size: a quarter small enough to live inside the
  // store's database, the rest up to 6 MiB.
  fs::path new_file(int n) {
    const bool small = std::uniform_int_distribution<int>(0, 3)(random_) == 0;
    const std::uint64_t size = small ? std::uniform_int_distribution<std::uint64_t>(1, 20000)(random_)
                                     : std::uniform_int_distribution<std::uint64_t>(20001, 6u << 20)(random_);
    const fs::path file = scratch_ / "sources" / ("f-" + std::to_string(n) + ".bin");
    const std::string hash = write_random(file, size, random_);
    sources_[file] = hash;
    contents_.insert(hash);
    return file;
  }

  // Runs `args` on `on` in JSON mode and kills `victim` at a random moment
  // up to a little past the time such an operation took when last seen
  // answering, so that most kills land inside it.
  Outcome killed(t::Node& on, const std::vector<std::string>& args, t::Node& victim, Kind kind) {
    double& estimate = estimates_.try_emplace(kind, kind == Kind::Share || kind == Kind::Export ? 300.0 : 400.0).first->second;
    const auto start = Clock::now();
    const auto kill_at = start + milliseconds(static_cast<long>(
                                     std::uniform_real_distribution<double>(0, 1.3 * estimate)(random_)));
    Outcome out;
    auto take = [&](const std::string& line) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_object()) return;
      if (event.value("ev", "") == "done") out.done = event;
      if (event.value("ev", "") == "error") out.error = event;
    };
    t::Running client = on.start_client(args, {{"QIV_P2P_JSON", ""}});
    bool ended = false;
    while (Clock::now() < kill_at && !ended) {
      const auto left = std::chrono::duration_cast<milliseconds>(kill_at - Clock::now());
      auto line = client.next_line(std::max(left, 1ms));
      if (!line) {
        // The end of its output, or the bound: either way only the kill is left.
        std::this_thread::sleep_until(kill_at);
        break;
      }
      take(*line);
      if (out.done.is_object() || out.error.is_object()) {
        if (out.done.is_object()) {
          const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          estimate = 0.7 * estimate + 0.3 * took;
        }
        ended = true;
      }
    }
    out.inside = !out.done.is_object() && !out.error.is_object();
    // Killed before any answer: the operation takes longer than thought.
    if (out.inside) estimate *= 1.25;
    if (ended) std::this_thread::sleep_until(kill_at);
    victim.kill9();
    // What the client wrote after the last line read counts too: it was
    // written before the kill, so it was reported.
    t::Ran rest = client.wait(30s);
    for (const auto& event : rest.events()) {
      if (!event.is_object()) continue;
      if (event.value("ev", "") == "done") out.done = event;
      if (event.value("ev", "") == "error" && !out.done.is_object()) out.error = event;
    }
    if (out.done.is_object()) out.error = nullptr;
    return out;
  }

  fs::path downloads(const t::Node& node) const { return node.home().parent_path() / "downloads"; }

  // The collections `files` lists on `node`; none when it doesn't answer.
  std::optional<std::set<std::string>> listed(const t::Node& node, const std::string& label) {
    t::Ran ran = node.run_json({"files"}, {}, 60s);
    json done = ran.event("done");
    if (!done.is_object() || !done.contains("files") || !done["files"].is_array()) {
      report_.fail(label + ": files on " + node.name() + " gave no list: " + ran.out + ran.err);
      return std::nullopt;
    }
    std::set<std::string> out;
    for (const auto& entry : done["files"])
      if (entry.is_object()) out.insert(entry.value("hash", ""));
    return out;
  }

  // `get` of a collection the node holds whole: saved from "here", its
  // bytes those of a known file (`content` when given). The copy goes
  // again once checked.
  void exports_whole(const t::Node& node, const std::string& collection, const std::string& content,
                     const std::string& label) {
    t::Ran ran = node.run_json({"get", collection}, {}, 60s);
    json done = ran.event("done");
    const std::string what = label + ": " + collection + " on " + node.name();
    if (!done.is_object()) {
      report_.fail(what + " does not export: " + ran.out + ran.err);
      return;
    }
    const fs::path saved = done.value("saved", "");
    if (done.value("from", "") != "here")
      report_.fail(what + " was listed as complete but had to be fetched from " + done.value("from", ""));
    auto hash = hash_file(saved);
    if (!hash) {
      report_.fail(what + " exported to " + saved.string() + ", which can't be read");
    } else if (content.empty() ? !contents_.contains(*hash) : *hash != content) {
      report_.fail(what + " exported bytes that are not the shared file's (" + *hash + ")");
    }
    std::error_code ec;
    fs::remove(saved, ec);
  }

  // The checks after a restart; `all` exports every answered collection
  // again instead of the new ones and one old one.
  void check(const std::string& label, bool all) {
    struct Side {
      t::Node& node;
      const std::vector<Shared>& answered;
      std::set<std::string>& verified;
    };
    for (Side side : {Side{a_, shares_, verified_a_}, Side{b_, fetched_, verified_b_}}) {
      auto list = listed(side.node, label);
      if (!list) continue;
      for (const auto& shared : side.answered)
        if (!list->contains(shared.collection))
          report_.fail(label + ": " + shared.collection + ", answered done, is not listed on " + side.node.name());
      // Whatever is listed is complete, answered or not.
      for (const auto& collection : *list) {
        if (side.verified.contains(collection) && !all) continue;
        std::string content;
        for (const auto& shared : side.answered)
          if (shared.collection == collection) content = shared.content;
        exports_whole(side.node, collection, content, label);
        side.verified.insert(collection);
      }
      if (!all && !side.answered.empty()) {
        const auto& old = side.answered[std::uniform_int_distribution<std::size_t>(0, side.answered.size() - 1)(random_)];
        exports_whole(side.node, old.collection, old.content, label);
      }
    }
    for (const auto& saved : saved_) {
      auto hash = hash_file(saved.path);
      if (!hash)
        report_.fail(label + ": " + saved.what + " answered done, but " + saved.path.string() + " can't be read");
      else if (*hash != saved.content)
        report_.fail(label + ": " + saved.what + " answered done, but " + saved.path.string() + " holds other bytes");
    }
    for (const t::Node* node : {&a_, &b_}) {
      for (const Found& found : scanner_.scan(downloads(*node))) {
        if (contents_.contains(found.hash) || !partial_.insert(found.path).second) continue;
        report_.fail(label + ": " + node->name() + "'s downloads hold " + found.path.filename().string() + " (" +
                     std::to_string(found.size) + " bytes) under a final name, equal to no file sent or shared");
      }
    }
  }

  std::mt19937_64& random_;
  Report& report_;
  fs::path scratch_;
  t::Node a_{"desk", kFast}, b_{"laptop", kFast};
  std::map<fs::path, std::string> sources_;  // each file made, and its hash
  std::set<std::string> contents_;            // the hashes of every file made
  std::vector<Shared> shares_;                // answered by A
  std::vector<Shared> fetched_;               // answered by B's get
  std::vector<Saved> saved_;
  std::set<std::string> verified_a_, verified_b_;
  std::set<fs::path> partial_;  // reported already
  Scanner scanner_;
  std::map<Kind, double> estimates_;  // ms
  std::map<Kind, Counts> counts_;
  std::set<std::string> whys_;
};

}  // namespace

void node_crashes(int count, std::mt19937_64& random, Report& report) {
  Crashes crashes(random, report);
  if (!crashes.start()) return;
  for (int n = 1; n <= count; ++n)
    if (!crashes.round(n)) return;
  crashes.finish();
}

}  // namespace qiv_crash
