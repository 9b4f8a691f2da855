// Internal to the versions library: owning handles for the libgit2 objects it
// uses, one-time library set-up, and libgit2 failures as error values.
#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_versions::git {

// Initialises libgit2 once per process; it is never shut down. Every
// object and reference it writes from then on is flushed to the disk (the
// file, then the folder that names it) before the write returns, so a
// version reported saved survives a crash or a power cut.
void ensure_init();

// The library's last error text for a failed call (or a generic text).
support::Error error(int rc);
template <class T = void>
std::unexpected<support::Error> fail(int rc) {
  return std::unexpected(error(rc));
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Blob = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;
using Odb = std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>>;
using OdbObject = std::unique_ptr<git_odb_object, Deleter<git_odb_object, git_odb_object_free>>;
using Ref = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using RefIter = std::unique_ptr<git_reference_iterator,
                                Deleter<git_reference_iterator, git_reference_iterator_free>>;

support::Result<Odb> odb(git_repository* repo);
support::Result<Commit> commit(git_repository* repo, const git_oid& id);
support::Result<Tree> tree(git_repository* repo, const git_oid& id);
support::Result<Blob> blob(git_repository* repo, const git_oid& id);

// Where the store keeps the object as a loose file.
std::filesystem::path loose_path(git_repository* repo, const git_oid& id);

// Whether the store holds the object. An object file that is empty counts
// as absent; with `whole`, so does one that does not read back whole under
// its id (a file cut short by a crash of an older writer).
bool present(git_repository* repo, git_odb* odb, const git_oid& id, bool whole);

// Writes the object unless the store holds it whole already; a broken copy
// of it is replaced.
support::Result<git_oid> write(git_repository* repo, git_odb* odb, git_object_t kind,
                               std::string_view bytes);

// Creates or moves the reference. A lock file that a killed writer left
// beside it is taken away and the update tried once more: the callers
// serialise every reference update of a process, and only one process
// writes a store at a time.
support::Status set_reference(git_repository* repo, const std::string& name, const git_oid& target,
                              const std::string& log_text);

}  // namespace qiv_versions::git
