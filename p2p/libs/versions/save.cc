// Saving a version: trees from a snapshot, the commit, and the save that
// ties them to a scan.
#include <algorithm>
#include <map>

#include "base/store.h"
#include "base/white_space.h"
#include "versions/git_util.h"
#include "versions/object_batch.h"
#include "versions/seen.h"
#include "versions/versions.h"

namespace qiv_versions {

using support::Result;

namespace {

struct Entry {
  std::string mode;  // as git writes it: "100644", "100755", "40000"
  std::string name;
  git_oid oid;
  bool tree;
};

// git's order: a sub-tree's name compares as if it ended in "/". Compared
// in place, as a sort of a large folder compares often.
bool git_order(const Entry& a, const Entry& b) {
  auto at = [](const Entry& e, std::size_t i) -> int {
    if (i < e.name.size()) return static_cast<unsigned char>(e.name[i]);
    return i == e.name.size() && e.tree ? '/' : -1;
  };
  for (std::size_t i = 0;; ++i) {
    const int x = at(a, i), y = at(b, i);
    if (x != y || x < 0) return x < y;
  }
}

std::string tree_bytes(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), git_order);
  std::size_t size = 0;
  for (const auto& e : entries) size += e.mode.size() + e.name.size() + 2 + GIT_OID_RAWSZ;
  std::string out;
  out.reserve(size);
  for (const auto& e : entries) {
    out += e.mode;
    out += ' ';
    out += e.name;
    out += '\0';
    out.append(reinterpret_cast<const char*>(e.oid.id), GIT_OID_RAWSZ);
  }
  return out;
}

std::size_t depth(const std::string& folder) {
  if (folder.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
}

// Characters that would end the name field of a signature line or the
// header itself are left out, as git does with such names.
std::string signature_name(std::string_view author) {
  std::string out;
  for (char c : qiv_p2p_base::trim_white_space(author)) {
    if (c == '<' || c == '>' || c == '\n' || c == '\0') continue;
    out += c;
  }
  return out;
}

// Whether the files below `folder` ("" for all) are those the rows name,
// with the same ids and execute bits: a folder's tree follows from them
// alone.
bool same_below(const Snapshot& snapshot, const std::map<std::string, Seen>& rows,
                const std::string& folder) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  auto a = snapshot.lower_bound(prefix);
  auto b = rows.lower_bound(prefix);
  for (;; ++a, ++b) {
    const bool in_a = a != snapshot.end() && a->first.starts_with(prefix);
    const bool in_b = b != rows.end() && b->first.starts_with(prefix);
    if (!in_a || !in_b) return in_a == in_b;
    if (a->first != b->first || a->second.exec != b->second.exec ||
        b->second.oid.size() != GIT_OID_HEXSZ ||
        git_oid_streq(&a->second.oid, b->second.oid.c_str()) != 0)
      return false;
  }
}

}  // namespace

Result<git_oid> Folder::write_tree(const Snapshot& snapshot, git::ObjectBatch* batch) const {
  return write_tree_with(snapshot, nullptr, nullptr, batch);
}

Result<git_oid> Folder::write_tree_with(const Snapshot& snapshot, const SeenCache* old,
                                        SeenCache* fresh, git::ObjectBatch* batch) const {
  QIV_TRY(auto odb, git::odb(repo_.get()));
  std::map<std::string, std::vector<Entry>> folders{{"", {}}};
  for (const auto& [path, item] : snapshot) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (std::string up = folder; !up.empty();) {
      folders[up];
      auto s = up.rfind('/');
      up = s == std::string::npos ? "" : up.substr(0, s);
    }
    folders[folder].push_back(Entry{item.exec ? "100755" : "100644", name, item.oid, false});
  }
  std::vector<std::string> order;
  for (const auto& [folder, _] : folders) order.push_back(folder);
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  // Deeper folders are written first, so each written tree is added to its
  // parent's entries before the parent is written.
  git_oid root{};
  for (const auto& folder : order) {
    git_oid id;
    bool reused = false;
    if (old) {
      auto known = old->trees.find(folder);
      reused = known != old->trees.end() && known->second.size() == GIT_OID_HEXSZ &&
               git_oid_fromstr(&id, known->second.c_str()) == 0 &&
               same_below(snapshot, old->files, folder);
    }
    if (!reused) {
      const std::string bytes = tree_bytes(folders[folder]);
      QIV_TRY(id, batch ? batch->write(odb.get(), GIT_OBJECT_TREE, bytes)
                        : git::write(repo_.get(), odb.get(), GIT_OBJECT_TREE, bytes));
    }
    if (fresh) fresh->trees.emplace(folder, hex_of(id));
    if (folder.empty()) {
      root = id;
      continue;
    }
    auto slash = folder.rfind('/');
    std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folders[parent].push_back(Entry{"40000", std::move(name), id, true});
  }
  return root;
}

Result<git_oid> Folder::commit(const git_oid& tree, const std::vector<git_oid>& parents,
                               std::string_view author, std::string_view description,
                               const std::vector<std::string>& not_kept,
                               git::ObjectBatch* batch) const {
  std::string what(qiv_p2p_base::trim_white_space(description));
  std::replace(what.begin(), what.end(), '\n', ' ');
  if (what.empty()) what = "Saved";
  std::string message = what + "\n";
  if (!not_kept.empty()) {
    message += "\n";
    for (const auto& line : not_kept) message += "Not kept: " + line + "\n";
  }
  std::string signature = signature_name(author) + " <> " +
                          std::to_string(qiv_p2p_base::store::now_ms() / 1000) + " +0000";
  std::string bytes = "tree " + hex_of(tree) + "\n";
  for (const auto& p : parents) bytes += "parent " + hex_of(p) + "\n";
  bytes += "author " + signature + "\ncommitter " + signature + "\n\n" + message;

  QIV_TRY(auto odb, git::odb(repo_.get()));
  git_oid id;
  if (batch) {
    QIV_TRY(id, batch->write(odb.get(), GIT_OBJECT_COMMIT, bytes));
    QIV_TRY_VOID(batch->flush());
  } else {
    QIV_TRY(id, git::write(repo_.get(), odb.get(), GIT_OBJECT_COMMIT, bytes));
  }
  QIV_TRY_VOID(set_head(id, std::string(description)));
  return id;
}

Result<std::optional<Version>> Folder::save(std::string_view author,
                                            std::string_view description) const {
  // The files of an arrival cut short are not a change of the user's.
  QIV_TRY_VOID(finish_arrival());
  QIV_TRY(auto h, head());
  std::optional<git_oid> head_tree;
  if (h) {
    QIV_TRY(auto c, git::commit(repo_.get(), *h));
    head_tree = *git_commit_tree_id(c.get());
  }
  // The cache vouches for its ids only while it is the head's tree (see
  // seen.h); else each id it gives is looked up in the store.
  const SeenCache old = read_seen();
  auto top = old.trees.find("");
  const bool trusted = head_tree && top != old.trees.end() &&
                       top->second.size() == GIT_OID_HEXSZ &&
                       git_oid_streq(&*head_tree, top->second.c_str()) == 0;
  // One flush for every object of the save, just before the head moves.
  git::ObjectBatch batch(repo_.get());
  SeenCache fresh;
  QIV_TRY(auto scanned, scan_with(old, trusted, fresh, &batch));
  if (!h && scanned.snapshot.empty()) {
    // Nothing to keep yet, but what follows a save trusts its cache to say
    // what the folder held.
    QIV_TRY_VOID(write_seen_part(fresh));
    QIV_TRY_VOID(place_seen());
    return std::optional<Version>();
  }
  QIV_TRY(auto tree, write_tree_with(scanned.snapshot, trusted ? &old : nullptr, &fresh, &batch));
  QIV_TRY_VOID(write_seen_part(fresh));
  if (head_tree && git_oid_equal(&*head_tree, &tree)) {
    // No new version, but a blob the scan wrote again (its file was
    // lost) belongs to the head's tree: it goes in all the same.
    QIV_TRY_VOID(batch.flush());
    QIV_TRY_VOID(place_seen());
    return std::optional<Version>();
  }
  std::vector<git_oid> parents;
  if (h) parents.push_back(*h);
  QIV_TRY(auto id, commit(tree, parents, author, description, scanned.not_kept, &batch));
  // Only now is the cache the head's tree, with all it names on the disk.
  QIV_TRY_VOID(place_seen());
  QIV_TRY(auto v, version(id));
  return std::optional<Version>(std::move(v));
}

}  // namespace qiv_versions
