// Objects between stores: which objects another device lacks, reading them
// out of this store and writing received ones in.
#include <cctype>

#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

using support::Error;
using support::Result;
using support::Status;

Status Folder::tree_objects(const git_oid& tree_id, OidSet& counted,
                            std::vector<git_oid>& list) const {
  if (!counted.insert(tree_id).second) return {};
  list.push_back(tree_id);
  // A stack of open trees rather than recursion: a version from another
  // device may nest trees as deep as it likes.
  struct Open {
    git::Tree tree;
    std::size_t next = 0;
  };
  std::vector<Open> stack;
  QIV_TRY(auto top, git::tree(repo_.get(), tree_id));
  stack.push_back(Open{std::move(top)});
  while (!stack.empty()) {
    Open& at = stack.back();
    if (at.next == git_tree_entrycount(at.tree.get())) {
      stack.pop_back();
      continue;
    }
    const git_tree_entry* e = git_tree_entry_byindex(at.tree.get(), at.next++);
    const git_oid* id = git_tree_entry_id(e);
    switch (git_tree_entry_filemode(e)) {
      case GIT_FILEMODE_TREE: {
        if (!counted.insert(*id).second) break;
        list.push_back(*id);
        QIV_TRY(auto sub, git::tree(repo_.get(), *id));
        stack.push_back(Open{std::move(sub)});  // `at` is not used after this
        break;
      }
      case GIT_FILEMODE_BLOB:
      case GIT_FILEMODE_BLOB_EXECUTABLE:
        if (counted.insert(*id).second) list.push_back(*id);
        break;
      default:
        break;
    }
  }
  return {};
}

Result<std::vector<git_oid>> Folder::missing_for(const std::vector<std::string>& have) const {
  OidSet have_set;
  for (const auto& text : have) {
    git_oid id;
    bool hex = text.size() == GIT_OID_HEXSZ;
    for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex && git_oid_fromstr(&id, text.c_str()) == 0) have_set.insert(id);
  }
  // Back from the head, up to the versions the other side has: what it
  // holds of one, it holds of everything before it, so an exchange costs
  // what is new, not the whole history. Of the versions it has, only those
  // the new ones stand on are read, to leave out the files they share; a
  // file that only an older one held is sent again (the other side already
  // holding an object it is sent is no harm).
  QIV_TRY(auto h, head());
  std::vector<git_oid> out;
  if (!h) return out;
  std::vector<git_oid> missing, boundary;
  std::vector<git_oid> stack{*h};
  OidSet seen;
  while (!stack.empty()) {
    git_oid id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    if (have_set.contains(id)) {
      boundary.push_back(id);
      continue;
    }
    missing.push_back(id);
    QIV_TRY(auto c, git::commit(repo_.get(), id));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i)
      stack.push_back(*git_commit_parent_id(c.get(), i));
  }
  if (missing.empty()) return out;
  OidSet counted;
  std::vector<git_oid> scratch;
  for (const auto& id : boundary) {
    QIV_TRY(auto c, git::commit(repo_.get(), id));
    QIV_TRY_VOID(tree_objects(*git_commit_tree_id(c.get()), counted, scratch));
  }
  for (const auto& id : missing) {
    out.push_back(id);
    QIV_TRY(auto c, git::commit(repo_.get(), id));
    QIV_TRY_VOID(tree_objects(*git_commit_tree_id(c.get()), counted, out));
  }
  return out;
}

Result<Object> Folder::read_object(const git_oid& id) const {
  QIV_TRY(auto odb, git::odb(repo_.get()));
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb.get(), &id); rc < 0) return git::fail(rc);
  git::OdbObject obj(raw);
  Object out;
  out.kind = static_cast<int>(git_odb_object_type(obj.get()));
  out.bytes.assign(static_cast<const char*>(git_odb_object_data(obj.get())),
                   git_odb_object_size(obj.get()));
  return out;
}

Result<git_oid> Folder::write_object(int kind, std::string_view bytes) const {
  if (kind < 1 || kind > 4) return support::fail("not a kind of object: " + std::to_string(kind));
  auto type = static_cast<git_object_t>(kind);
  // Received bytes are outside input: a commit, tree or tag that does not
  // parse would break every later read of the history.
  int valid = 0;
  if (int rc = git_object_rawcontent_is_valid(&valid, bytes.data(), bytes.size(), type); rc < 0)
    return git::fail(rc);
  if (!valid) {
    return support::fail(Error("not a valid " + std::string(git_object_type2string(type)))
                             .caused_by(git::error(-1)));
  }
  QIV_TRY(auto odb, git::odb(repo_.get()));
  return git::write(repo_.get(), odb.get(), type, bytes);
}

}  // namespace qiv_versions
