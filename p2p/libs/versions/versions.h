// Kept folders: the history of ordinary folders of the user, kept as git
// object histories in a store folder (one sub-folder per kept folder, named
// by the SHA-1 of the folder's canonical path, holding a bare repository and
// the small files "folder", "root" and "seen.json").
//
// `Versions` is the store; `Folder` is one opened kept folder. A Folder lives
// for one operation of its caller and caches nothing: every call reads the
// disk afresh. Nothing here locks; the caller serialises the operations that
// change one store in a process. A Folder may be moved between threads but
// not used from two at once.
#pragma once

#include <git2/oid.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

struct git_repository;

namespace qiv_versions {

namespace git {
class ObjectBatch;
}
struct SeenCache;

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

std::string hex_of(const git_oid& id);

// One kept file of a snapshot.
struct Item {
  git_oid oid{};
  bool exec = false;
  friend bool operator==(const Item& a, const Item& b) {
    return a.exec == b.exec && git_oid_equal(&a.oid, &b.oid);
  }
};

// Relative path ("a/b.txt") to its item, in bytewise path order.
using Snapshot = std::map<std::string, Item>;

struct Scan {
  Snapshot snapshot;
  std::vector<std::string> not_kept;  // "path (N bytes)", sorted
};

// One saved version as the command surface shows it.
struct Version {
  std::string id;
  std::int64_t when = 0;
  std::string who;
  std::string what;
  std::optional<std::string> name;
  std::vector<std::string> not_kept;
  friend bool operator==(const Version&, const Version&) = default;
};

struct Change {
  std::string path;
  std::string how;  // "changed", "added" or "removed"
  friend bool operator==(const Change&, const Change&) = default;
};

struct Line {
  std::string how;  // "same", "removed" or "added"
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

// Commit (40 lowercase hex digits) to its name text.
using Names = std::map<std::string, std::string>;

using OidSet = std::set<git_oid, OidLess>;

// The outcome of taking another device's head into account: "same", "new",
// "moved", "ours" or "together"; the head's version after it; the paths
// whose two contents were both kept: a merge's conflicts, and files the
// user changed while the version arrived (the arrived content beside).
struct Arrived {
  std::string how;
  std::optional<Version> version;
  std::vector<std::string> kept_both;
};

// One object as it travels between stores: git's type number (1 commit,
// 2 tree, 3 blob, 4 tag) and its content without git's header.
struct Object {
  int kind = 0;
  std::string bytes;
};

// The cleaned relative form of a path that comes back from a version, or
// "not a name inside the folder: \"...\"" / "an empty name". Every write or
// delete inside a kept folder goes through it.
support::Result<std::string> safe(std::string_view path);

// `text` in double quotes with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view text);

// A line-by-line comparison of two texts (Myers, no time limit); a replaced
// stretch lists its removed lines before its added ones.
std::vector<Line> diff_lines(std::string_view older, std::string_view newer);

// The description of a version made by going back: by the older version's
// name when it has one, else by the caller's moment text.
std::string went_back(std::optional<std::string_view> name, std::optional<std::string_view> moment);

// The name of a conflict copy of `path` from `device`:
// "docs/report.final (from Laptop).txt", "Makefile (from Laptop)".
std::string beside(std::string_view path, std::string_view device);

class Folder {
 public:
  static constexpr std::uint64_t kLargestKept = 104'857'600;

  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  ~Folder();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& sub_folder() const { return sub_; }
  std::uint64_t largest_kept() const { return largest_kept_; }
  git_repository* repo() const { return repo_.get(); }

  // Head and root.
  support::Result<std::optional<git_oid>> head() const;
  support::Result<std::optional<std::string>> head_hex() const;
  support::Status set_head(const git_oid& commit, const std::string& log_text) const;
  support::Result<std::optional<std::string>> root() const;
  support::Status set_root(const std::string& text) const;

  // Every kept file with its blob written to the store; replaces
  // "seen.json" with rows that a later scan or save checks against the
  // store before it takes their ids.
  support::Result<Scan> scan() const;

  // Saving. With a batch, the trees wait in it, and the commit flushes it
  // with the commit object before the head moves.
  support::Result<git_oid> write_tree(const Snapshot& snapshot, git::ObjectBatch* batch = nullptr) const;
  support::Result<git_oid> commit(const git_oid& tree, const std::vector<git_oid>& parents,
                                  std::string_view author, std::string_view description,
                                  const std::vector<std::string>& not_kept,
                                  git::ObjectBatch* batch = nullptr) const;
  support::Result<std::optional<Version>> save(std::string_view author,
                                               std::string_view description) const;

  // Reading.
  support::Result<Names> names() const;
  support::Result<std::vector<git_oid>> walk() const;
  support::Result<std::vector<git_oid>> all_commits() const;
  support::Result<std::vector<std::string>> commits() const;
  support::Result<git_oid> oid(std::string_view text) const;
  support::Result<Version> version_with(const git_oid& commit, const Names& names) const;
  support::Result<Version> version(const git_oid& commit) const;
  support::Result<std::vector<Version>> list() const;
  support::Result<Snapshot> files_of(const git_oid& commit) const;
  support::Result<std::optional<std::string>> read(std::string_view version,
                                                   std::string_view path) const;
  support::Result<std::vector<Change>> changes(std::optional<std::string_view> older,
                                               std::string_view newer) const;
  support::Result<std::vector<Line>> lines(std::optional<std::string_view> older,
                                           std::string_view newer, std::string_view path) const;

  // Names of versions: set or (blank text) removed by the user, or taken
  // over from another device without replacing a name given here.
  support::Status name(std::string_view version, std::string_view text) const;
  support::Status take_names(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // Writing a version's files into the folder. Every path passes `safe`,
  // and nothing is written or deleted through a symbolic link.
  support::Status put(std::string_view path, const Item& item) const;
  // The folder's files from `old` to `fresh`, after a save: a file that is
  // no longer as that save's scan saw it (or that appeared since) is the
  // user's and stays; what would have replaced it goes beside it as the
  // copy from `device` (`beside`), and its path is added to `kept_beside`.
  support::Status become_files(const Snapshot& old, const Snapshot& fresh,
                               std::string_view device,
                               std::vector<std::string>* kept_beside = nullptr) const;
  // Going back and taking back: both save the folder first and only add
  // versions.
  support::Result<Version> go_back(std::string_view version, std::string_view author,
                                   std::optional<std::string_view> moment) const;
  support::Result<Version> take_back(std::string_view version, std::string_view path,
                                     std::string_view author) const;

  // Arrival of another device's head, whose objects are in the store.
  support::Result<bool> is_ancestor(const git_oid& a, const git_oid& b) const;
  support::Result<bool> is_ancestor_by_walk(const git_oid& a, const git_oid& b) const;
  support::Result<std::optional<git_oid>> meeting_point(const git_oid& a, const git_oid& b) const;
  support::Result<Arrived> arrive(std::string_view head, std::string_view from,
                                  std::string_view who) const;
  // An arrival that a kill or a failed head write cut short after it began
  // writing files: finished (the head moved to the arrived version, or
  // the merge committed) when the folder holds exactly its files, else
  // given up, so that a save keeps the folder as it stands. The new head
  // when it moved. Every save looks first.
  support::Result<std::optional<git_oid>> finish_arrival() const;

  // What an arrival writes down before its first file: the head it started
  // from (none without one), the tree the folder is to hold, and either the
  // arrived commit the head moves to or the parents and texts of the merge
  // commit still to be made.
  struct Arriving {
    std::optional<git_oid> from;
    git_oid tree{};
    std::optional<git_oid> commit;
    std::vector<git_oid> parents;
    std::string who, what, log;
  };

  // Objects between stores. Only objects are read or added here, never a
  // reference or the folder's files, so these may run beside the others on
  // a Folder of their own.
  // The objects of the versions after those in `have` (the other side's
  // version ids; texts that are not ids are ignored), each commit before its
  // trees and files, leaving out what the versions they stand on hold.
  support::Result<std::vector<git_oid>> missing_for(const std::vector<std::string>& have) const;
  support::Status tree_objects(const git_oid& tree, OidSet& counted,
                               std::vector<git_oid>& list) const;
  support::Result<Object> read_object(const git_oid& id) const;
  // The object's id follows from its kind and bytes; commits, trees and
  // tags that do not parse are refused before they are stored.
  support::Result<git_oid> write_object(int kind, std::string_view bytes) const;

 private:
  friend class Versions;
  struct RepoFree {
    void operator()(git_repository* r) const;
  };
  Folder(std::unique_ptr<git_repository, RepoFree> repo, std::filesystem::path path,
         std::filesystem::path sub);

  // The scan behind scan() and save(): a row of `old` that matches a file
  // gives its blob, checked in the store unless `trusted`; blobs are written
  // to the store (or to `batch`, durable at its flush); the rows of what was
  // found go to `fresh`.
  support::Result<Scan> scan_with(const SeenCache& old, bool trusted, SeenCache& fresh,
                                  git::ObjectBatch* batch) const;
  // write_tree that takes the tree of `old` for every folder whose files are
  // as the rows of `old` name them (a cache that is the head's tree), and
  // puts every folder's tree in `trees`.
  support::Result<git_oid> write_tree_with(const Snapshot& snapshot, const SeenCache* old,
                                           SeenCache* fresh, git::ObjectBatch* batch) const;
  SeenCache read_seen() const;
  // When "seen.json" was last placed (ns since the epoch; 0 without one).
  __int128 seen_time() const;
  support::Status record_arriving(const Arriving& arriving) const;
  void drop_arriving() const;
  // Whether the regular file at `clean` (if any) is the one the last
  // save's scan saw there, as `rows` hold it: a file the user changed, or
  // one standing where the scan saw none, is not.
  support::Result<bool> as_saved(const std::string& clean, const SeenCache& rows,
                                 __int128 saved_at) const;
  // The same look at the file at `clean` wherever it stands now (its own
  // name, or the one a move took it to); `rows` must outlive it.
  std::function<support::Result<bool>(const std::filesystem::path& file)> saved_check(
      const std::string& clean, const SeenCache& rows, __int128 saved_at) const;
  // `put` that writes the content and then asks `still_free` (when given)
  // whether the file standing at the target may go: of the target once
  // the content is written, and of that file once more where the move took
  // it; a false answer leaves (or puts back) the target as it was. False
  // when it wasn't placed.
  support::Result<bool> put_unless(
      std::string_view path, const Item& item,
      const std::function<support::Result<bool>(const std::filesystem::path& file)>& still_free) const;
  // `put` of a file that `as_saved` vouches for; else the copy beside it.
  support::Status put_checked(const std::string& path, const Item& item, const SeenCache& rows,
                              __int128 saved_at, std::string_view device,
                              const Snapshot& fresh, std::vector<std::string>* kept_beside) const;
  // The cache goes beside its place first, so that a failure to write it
  // fails the save before a version is made; `place_seen` moves it in.
  support::Status write_seen_part(const SeenCache& cache) const;
  support::Status place_seen() const;

  std::unique_ptr<git_repository, RepoFree> repo_;
  std::filesystem::path path_;
  std::filesystem::path sub_;
  std::uint64_t largest_kept_ = kLargestKept;
};

class Versions {
 public:
  explicit Versions(std::filesystem::path store) : store_(std::move(store)) {}
  const std::filesystem::path& store() const { return store_; }

  static std::string id_of(std::string_view path_bytes);

  support::Result<Folder> keep(const std::filesystem::path& path) const;
  support::Result<std::optional<Folder>> find(const std::filesystem::path& path) const;
  std::vector<std::string> kept() const;
  support::Result<std::optional<Folder>> by_root(std::string_view root) const;
  support::Result<Folder> receive(const std::filesystem::path& path, std::string_view from) const;

 private:
  bool taken(const std::filesystem::path& place) const;
  std::filesystem::path store_;
};

}  // namespace qiv_versions
