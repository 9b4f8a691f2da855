// Arrival of another device's head: a save of local changes first, then
// nothing, a move forward, or a three-way merge of the files with conflict
// copies named after the device whose version has the greater id.
#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

#include "versions/ancestry.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

using support::Error;
using support::Result;

namespace {

bool same(const Item* a, const Item* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

const Item* entry(const Snapshot& s, const std::string& path) {
  auto it = s.find(path);
  return it == s.end() ? nullptr : &it->second;
}

// Breadth first back from `from`, each version's parents in order: the
// first version `meets` holds, if any.
Result<std::optional<git_oid>> first_back(git_repository* repo, const git_oid& from,
                                          const OidSet& meets) {
  std::deque<git_oid> queue{from};
  OidSet seen{from};
  while (!queue.empty()) {
    git_oid at = queue.front();
    queue.pop_front();
    if (meets.contains(at)) return std::optional<git_oid>(at);
    QIV_TRY(auto c, git::commit(repo, at));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) {
      const git_oid* p = git_commit_parent_id(c.get(), i);
      if (seen.insert(*p).second) queue.push_back(*p);
    }
  }
  return std::optional<git_oid>();
}

}  // namespace

std::string beside(std::string_view path, std::string_view device) {
  // The device text comes from a peer; it must not add path components.
  std::string dev(device);
  std::replace(dev.begin(), dev.end(), '/', '_');
  std::replace(dev.begin(), dev.end(), '\0', '_');
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return std::string(folder) + std::string(file.substr(0, dot)) + " (from " + dev + ")." +
           std::string(file.substr(dot + 1));
  }
  return std::string(folder) + std::string(file) + " (from " + dev + ")";
}

// Both questions are asked of the head and another device's version: the
// head's ancestry is kept (see ancestry.h), and the walk from the other
// version stops where it enters it, so an arrival reads what the two sides
// made since they last met. Anything else is walked whole, as before.
Result<bool> Folder::is_ancestor(const git_oid& a, const git_oid& b) const {
  if (git_oid_equal(&a, &b)) return true;
  QIV_TRY(auto h, head());
  if (h) {
    QIV_TRY(auto known, ancestry(repo_.get(), *h));
    if (git_oid_equal(&b, &known->head)) return known->holds(a);
    QIV_TRY(auto reach, above(repo_.get(), *known, b));
    auto is_a = [&](const git_oid& x) { return git_oid_equal(&x, &a); };
    if (std::any_of(reach.fresh.begin(), reach.fresh.end(), is_a)) return true;
    // What b stands on is what it reached and what those entries stand on,
    // all of it held by the head's ancestry.
    if (!known->holds(a)) return false;
    // The head stands on no entry but itself.
    if (git_oid_equal(&a, &known->head)) return reach.reached_head;
  }
  return is_ancestor_by_walk(a, b);
}

Result<bool> Folder::is_ancestor_by_walk(const git_oid& a, const git_oid& b) const {
  std::vector<git_oid> stack{b};
  OidSet seen;
  while (!stack.empty()) {
    git_oid at = stack.back();
    stack.pop_back();
    if (!seen.insert(at).second) continue;
    if (git_oid_equal(&at, &a)) return true;
    QIV_TRY(auto c, git::commit(repo_.get(), at));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i)
      stack.push_back(*git_commit_parent_id(c.get(), i));
  }
  return false;
}

// The first version a breadth-first walk back from b meets that a stands on.
Result<std::optional<git_oid>> Folder::meeting_point(const git_oid& a, const git_oid& b) const {
  QIV_TRY(auto h, head());
  if (h && (git_oid_equal(&a, &*h) || git_oid_equal(&b, &*h))) {
    QIV_TRY(auto known, ancestry(repo_.get(), *h));
    const git_oid& other = git_oid_equal(&a, &*h) ? b : a;
    QIV_TRY(auto reach, above(repo_.get(), *known, other));
    // a is the head: the walk from b above its ancestry is that walk.
    if (&other == &b) {
      if (reach.entries.empty()) return std::optional<git_oid>();
      return std::optional<git_oid>(reach.entries.front());
    }
    // b is the head: what both stand on is below the entries, so the walk
    // from b looks for the first of them.
    OidSet entries(reach.entries.begin(), reach.entries.end());
    if (entries.empty()) return std::optional<git_oid>();
    return first_back(repo_.get(), b, entries);
  }
  OidSet from_a;
  std::vector<git_oid> stack{a};
  while (!stack.empty()) {
    git_oid at = stack.back();
    stack.pop_back();
    if (!from_a.insert(at).second) continue;
    QIV_TRY(auto c, git::commit(repo_.get(), at));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i)
      stack.push_back(*git_commit_parent_id(c.get(), i));
  }
  return first_back(repo_.get(), b, from_a);
}

Result<Arrived> Folder::arrive(std::string_view head_text, std::string_view from,
                               std::string_view who) const {
  git_oid theirs;
  bool hex = head_text.size() == GIT_OID_HEXSZ &&
             std::all_of(head_text.begin(), head_text.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!hex || git_oid_fromstr(&theirs, std::string(head_text).c_str()) < 0) {
    return support::fail("not a version");
  }
  if (auto c = git::commit(repo_.get(), theirs); !c) {
    return support::fail(Error("that version didn't arrive").caused_by(std::move(c.error())));
  }
  const std::string from_text(from);
  std::string log_text = "from " + std::string(from);
  std::replace(log_text.begin(), log_text.end(), '\n', ' ');  // one line in a reference log

  QIV_TRY_VOID(save(who, "Saved"));
  QIV_TRY(auto ours_opt, head());
  Arrived out;
  // The arrived version is written down before its first file: a kill or
  // a failed head write after the last one then leaves what
  // finish_arrival completes, rather than files a save would take for a
  // change of the user's (see arriving.cc).
  auto move_to = [&](const Snapshot& old, std::optional<git_oid> from) -> support::Status {
    QIV_TRY(auto fresh, files_of(theirs));
    QIV_TRY(auto c, git::commit(repo_.get(), theirs));
    QIV_TRY_VOID(record_arriving(Arriving{from, *git_commit_tree_id(c.get()), theirs, {}, {}, {}, log_text}));
    QIV_TRY_VOID(become_files(old, fresh, from_text, &out.kept_both));
    QIV_TRY_VOID(set_head(theirs, log_text));
    drop_arriving();
    return {};
  };
  if (!ours_opt) {
    QIV_TRY_VOID(move_to({}, std::nullopt));
    out.how = "new";
  } else {
    git_oid ours = *ours_opt;
    bool theirs_older = false;
    bool ours_older = false;
    if (!git_oid_equal(&ours, &theirs)) {
      QIV_TRY(theirs_older, is_ancestor(theirs, ours));
      if (!theirs_older) {
        QIV_TRY(ours_older, is_ancestor(ours, theirs));
      }
    }
    if (git_oid_equal(&ours, &theirs) || theirs_older) {
      out.how = "same";
    } else if (ours_older) {
      QIV_TRY(auto old, files_of(ours));
      QIV_TRY_VOID(move_to(old, ours));
      out.how = "moved";
    } else {
      QIV_TRY(auto ours_c, git::commit(repo_.get(), ours));
      QIV_TRY(auto theirs_c, git::commit(repo_.get(), theirs));
      bool theirs_smaller = git_oid_cmp(&theirs, &ours) < 0;
      // Of two versions with one tree, the smaller goes only when it is a
      // merge the greater already holds all of (two devices' merges of one
      // pair); any other pair is merged, so that no version is left out.
      bool settled = false;
      if (git_oid_equal(git_commit_tree_id(ours_c.get()), git_commit_tree_id(theirs_c.get()))) {
        git_commit* smaller = theirs_smaller ? theirs_c.get() : ours_c.get();
        const git_oid& greater = theirs_smaller ? ours : theirs;
        settled = git_commit_parentcount(smaller) >= 2;
        for (unsigned i = 0; settled && i < git_commit_parentcount(smaller); ++i) {
          QIV_TRY(settled, is_ancestor(*git_commit_parent_id(smaller, i), greater));
        }
      }
      if (settled) {
        if (theirs_smaller) {
          out.how = "ours";
        } else {
          QIV_TRY_VOID(set_head(theirs, log_text));
          out.how = "moved";
        }
      } else {
        const git_oid& first = theirs_smaller ? theirs : ours;
        const git_oid& second = theirs_smaller ? ours : theirs;
        std::string second_device(theirs_smaller ? who : from);
        QIV_TRY(auto base, meeting_point(first, second));
        Snapshot base_files;
        if (base) {
          QIV_TRY(base_files, files_of(*base));
        }
        QIV_TRY(auto first_files, files_of(first));
        QIV_TRY(auto second_files, files_of(second));
        std::set<std::string> paths;
        for (const auto& [p, _] : first_files) paths.insert(p);
        for (const auto& [p, _] : second_files) paths.insert(p);

        Snapshot merged;
        for (const auto& path : paths) {
          const Item* b = entry(base_files, path);
          const Item* x = entry(first_files, path);
          const Item* y = entry(second_files, path);
          if (!x) {
            if (!same(b, y)) merged[path] = *y;
          } else if (!y) {
            if (!same(b, x)) merged[path] = *x;
          } else if (*x == *y) {
            merged[path] = *x;
          } else if (same(b, y)) {
            merged[path] = *x;
          } else if (same(b, x)) {
            merged[path] = *y;
          } else {
            merged[path] = *x;
            std::string copy = beside(path, second_device);
            for (int n = 2; first_files.contains(copy) || second_files.contains(copy); ++n) {
              copy = beside(path, second_device + ", " + std::to_string(n));
            }
            merged[copy] = *y;
            out.kept_both.push_back(path);
          }
        }
        // One side's file where the other side's folder now is: a tree can
        // not hold both under one name, so the file moves beside it.
        std::vector<std::string> clashes;
        for (const auto& [path, _] : merged) {
          auto below = merged.lower_bound(path + "/");
          if (below != merged.end() && below->first.starts_with(path + "/"))
            clashes.push_back(path);
        }
        for (const auto& path : clashes) {
          std::string copy = beside(path, second_device);
          for (int n = 2;
               first_files.contains(copy) || second_files.contains(copy) || merged.contains(copy);
               ++n) {
            copy = beside(path, second_device + ", " + std::to_string(n));
          }
          merged[copy] = merged.at(path);
          merged.erase(path);
          out.kept_both.push_back(path);
        }
        std::sort(out.kept_both.begin(), out.kept_both.end());
        QIV_TRY(auto tree, write_tree(merged));
        std::string what = "Brought together with " + std::string(from);
        if (!out.kept_both.empty()) {
          what += "; both changed ";
          for (std::size_t i = 0; i < out.kept_both.size(); ++i) {
            if (i) what += ", ";
            what += out.kept_both[i];
          }
          what += ": kept both";
        }
        QIV_TRY(auto old, files_of(ours));
        QIV_TRY_VOID(record_arriving(Arriving{ours, tree, std::nullopt, {first, second},
                                              std::string(who), what, log_text}));
        std::vector<std::string> kept_beside;
        QIV_TRY_VOID(become_files(old, merged, from_text, &kept_beside));
        QIV_TRY(auto scanned, scan());
        QIV_TRY_VOID(commit(tree, {first, second}, who, what, scanned.not_kept));
        drop_arriving();
        for (auto& path : kept_beside)
          if (!std::binary_search(out.kept_both.begin(), out.kept_both.end(), path))
            out.kept_both.push_back(std::move(path));
        std::sort(out.kept_both.begin(), out.kept_both.end());
        out.how = "together";
      }
    }
  }
  QIV_TRY(auto h, head());
  if (h) {
    QIV_TRY(auto v, version(*h));
    out.version = std::move(v);
  }
  return out;
}

}  // namespace qiv_versions
