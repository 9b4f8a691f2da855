#include "versions/git_util.h"

#include <mutex>

namespace qiv_versions::git {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

support::Error error(int rc) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return support::Error(e->message);
  return support::Error("the object store failed (code " + std::to_string(rc) + ")");
}

support::Result<Odb> odb(git_repository* repo) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return fail(rc);
  return Odb(raw);
}

support::Result<Commit> commit(git_repository* repo, const git_oid& id) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Commit(raw);
}

support::Result<Tree> tree(git_repository* repo, const git_oid& id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Tree(raw);
}

support::Result<Blob> blob(git_repository* repo, const git_oid& id) {
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, repo, &id); rc < 0) return fail(rc);
  return Blob(raw);
}

support::Result<git_oid> write(git_odb* odb, git_object_t kind, std::string_view bytes) {
  git_oid id;
  if (int rc = git_odb_hash(&id, bytes.data(), bytes.size(), kind); rc < 0) return fail(rc);
  if (git_odb_exists(odb, &id)) return id;
  if (int rc = git_odb_write(&id, odb, bytes.data(), bytes.size(), kind); rc < 0) return fail(rc);
  return id;
}

}  // namespace qiv_versions::git
