// The soak's mixed work, one operation at a time picked at random, and the
// ledger of what each node reported done, which the final check holds the
// nodes to: every sent and fetched file byte-exact where it was saved,
// every shared file listed by its sharer, every talk line said shown by all
// three, the note's text the same on both of the owner's devices with every
// edit the page host took, and every folder version saved present in both
// stores.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "soak/fleet.h"

namespace qiv_soak {

// Done and failed operations of one kind.
struct Tally {
  std::size_t done = 0, failed = 0;
};

class Work {
 public:
  Work(Fleet& fleet, std::uint64_t seed);

  // Before the work: the talk of the three (carol lets desk's talks in),
  // the note made on desk through its page host, and the folder desk keeps
  // versions of, each until it has reached the other devices; "" or what
  // failed.
  std::string prepare();

  // One operation at random among the nodes that are up.
  void step();

  // What is missing now of what was reported done: one line each.
  std::vector<std::string> missing() const;
  // The number of things missing() looks at.
  std::size_t checked() const;
  const std::map<std::string, Tally>& tallies() const { return tallies_; }
  std::uint64_t bytes_moved() const { return bytes_; }

 private:
  void send();
  void share_and_get();
  void ping();
  void say();
  void edit_note();
  void edit_note_on(std::size_t who);
  void save_version();
  // The note's text on `who` through its page host, none while it has no
  // such note there.
  std::optional<std::string> note_text(std::size_t who) const;
  std::vector<std::string> talk_lines(std::size_t who) const;
  std::vector<std::string> versions_listed(std::size_t who) const;
  // Why `who`'s store of the kept folder lacks the version (it can't read
  // it, or its head's history does not reach it); "" when it has it.
  std::string version_gone(std::size_t who, const std::string& id) const;
  // A fresh file of a random size under `who`'s home, and its hash; both
  // empty when it could not be written whole.
  std::pair<std::string, std::string> fresh_file(std::size_t who, const std::string& stem);
  void count(const std::string& kind, bool done);

  Fleet& fleet_;
  std::mt19937_64 random_;
  std::size_t files_made_ = 0;
  std::uint64_t bytes_ = 0;
  std::map<std::string, Tally> tallies_;
  // A file saved on `who` at `path` with content hash `hash`.
  struct Saved {
    std::size_t who;
    std::string path, hash, how;
  };
  std::vector<Saved> saved_;
  // Hashes each device reported shared.
  std::vector<std::pair<std::size_t, std::string>> shared_;
  std::string talk_;
  std::vector<std::string> said_;
  std::string note_;
  std::array<std::string, kNodes> page_keys_;
  std::vector<std::string> note_lines_;
  // The kept folder's version ids saved on the owner's devices.
  std::vector<std::string> versions_;
  std::size_t steps_ = 0;
};

// The content hash (BLAKE3, hex) of the file at `path`; "" when it does
// not read.
std::string hash_of_file(const std::string& path);

}  // namespace qiv_soak
