// Internal to the versions library: every version a head stands on, kept
// per store for the last head asked about, so that an exchange's list of
// what this side holds and an arrival's questions read the versions made
// since, not the whole history each time. A commit's id names its content
// and so its parents: what one walk found holds in any store that has the
// commit.
//
// Thread-safety: any thread; the kept lists sit behind a mutex held only to
// look one up or put one in, never across a walk.
#pragma once

#include <git2.h>

#include <memory>
#include <vector>

#include "support/error.h"

namespace qiv_versions {

struct Ancestry {
  git_oid head;
  std::vector<git_oid> order;   // from the head back; the head first
  std::vector<git_oid> sorted;  // the same, sorted

  bool holds(const git_oid& id) const;
};

// Ancestry of `head` in `repo`: the kept one grown by the versions above
// it when `head` stands on it, else walked whole. Errors: a commit the
// store can't read.
support::Result<std::shared_ptr<const Ancestry>> ancestry(git_repository* repo,
                                                          const git_oid& head);

// The walk from `from` down to `known`, breadth first, each version's
// parents in order: the versions it reaches that `known` lacks, and where
// it enters `known` (each once, in the order reached).
struct Above {
  std::vector<git_oid> fresh;
  std::vector<git_oid> entries;
  bool reached_head = false;  // one of the entries is known.head
};
support::Result<Above> above(git_repository* repo, const Ancestry& known, const git_oid& from);

}  // namespace qiv_versions
