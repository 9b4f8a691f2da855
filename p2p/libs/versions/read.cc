// Reading versions back: histories, version texts, records, files and
// comparisons.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/white_space.h"
#include "support/utf8.h"
#include "versions/ancestry.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

using support::Error;
using support::Result;

namespace {

// A name is stored as a reference: its last part is the full hex id of the commit it names, and it
// leads to a blob that holds the name's text.
constexpr std::string_view kNamePrefix = "refs/qiv/names/";
// Counted in bytes and tested against the folder part of a path in files_of(), so a prefix of
// exactly 4096 still passes.
constexpr std::size_t kLongestPath = 4096;

// The author's time from the raw header; libgit2 reads a broken time as 0,
// which would show a wrong date instead of a fault.
Result<std::int64_t> author_time(const git_commit* c) {
  std::string_view header = git_commit_raw_header(c);
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    // Only a line that starts with the key and a space counts; other header lines are passed over,
    // and the first author line settles the result.
    if (!line.starts_with("author ")) continue;
    // The time follows the last '>' of the line. For "author Bo <b@x> -12 +0200" the trimmed rest
    // is "-12 +0200".
    auto close = line.rfind('>');
    if (close == std::string_view::npos) break;
    std::string_view rest = qiv_p2p_base::trim_white_space(line.substr(close + 1));
    std::size_t i = 0;
    bool neg = false;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) neg = rest[i++] == '-';
    std::int64_t v = 0;
    std::size_t digits = 0;
    for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i, ++digits) {
      // Tested before the multiplication: with v at most (INT64_MAX - 9) / 10, v * 10 plus any
      // digit still fits, so the signed arithmetic can't overflow.
      if (v > (INT64_MAX - 9) / 10) return support::fail("the version's time can't be read");
      v = v * 10 + (rest[i] - '0');
    }
    // The number needs at least one digit and must end at a space or at the end of the line. "soon
    // +0000" has no digit and "12x" runs into a letter, so both leave the loop for the error
    // below.
    if (digits == 0 || (i < rest.size() && rest[i] != ' ')) break;
    return neg ? -v : v;
  }
  return support::fail("the version's time can't be read");
}

// No commit and no such file both give an empty text rather than an error, which is how lines()
// shows a new file as all added and a lost one as all removed.
Result<std::string> file_text(const Folder& f, const std::optional<git_oid>& commit,
                              std::string_view path) {
  if (!commit) return std::string();
  QIV_TRY(auto files, f.files_of(*commit));
  auto it = files.find(std::string(path));
  if (it == files.end()) return std::string();
  QIV_TRY(auto blob, git::blob(f.repo(), it->second.oid));
  // The view points into the blob's own memory, so the blob has to stay alive until the text has
  // been made from it.
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                         static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  // One zero byte anywhere makes the file count as not text. Broken UTF-8 alone is no error; it
  // goes through the lossy conversion.
  if (bytes.find('\0') != std::string_view::npos)
    return support::fail(std::string(path) + " isn't text");
  return support::utf8_lossy(bytes);
}

// A commit without parents gives an empty optional, not an error. That ends the loop in walk() and
// leaves changes() and lines() with an empty older side.
Result<std::optional<git_oid>> first_parent(git_repository* repo, const git_oid& id) {
  QIV_TRY(auto c, git::commit(repo, id));
  if (git_commit_parentcount(c.get()) == 0) return std::optional<git_oid>();
  return std::optional<git_oid>(*git_commit_parent_id(c.get(), 0));
}

}  // namespace

Result<Names> Folder::names() const {
  git_reference_iterator* raw = nullptr;
  std::string glob = std::string(kNamePrefix) + "*";
  if (int rc = git_reference_iterator_glob_new(&raw, repo_.get(), glob.c_str()); rc < 0)
    return git::fail(rc);
  // The iterator is handed to its owner at once, because the loop below returns early in several
  // places.
  git::RefIter iter(raw);
  Names out;
  for (;;) {
    git_reference* ref_raw = nullptr;
    int rc = git_reference_next(&ref_raw, iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) continue;  // an unreadable reference is left out
    git::Ref ref(ref_raw);
    std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with(kNamePrefix)) continue;
    std::string rest(name.substr(kNamePrefix.size()));
    git_oid commit;
    // The length is tested first, as only a full id may name a commit. A reference such as
    // "not-hex" is skipped without failing the call.
    if (rest.size() != GIT_OID_HEXSZ || git_oid_fromstr(&commit, rest.c_str()) < 0) continue;
    git_reference* resolved_raw = nullptr;
    // A symbolic reference is followed to a direct one, since only that has a target id. From here
    // on a fault ends the whole call, while the references above are just skipped.
    if (rc = git_reference_resolve(&resolved_raw, ref.get()); rc < 0) return git::fail(rc);
    git::Ref resolved(resolved_raw);
    const git_oid* target = git_reference_target(resolved.get());
    if (!target) return support::fail("a name points at nothing");
    QIV_TRY(auto blob, git::blob(repo_.get(), *target));
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    // The key is made anew from the parsed id, so it has the same form as Version::id and
    // version_with() can find it by plain string comparison.
    out[hex_of(commit)] = support::utf8_lossy(bytes);
  }
  return out;
}

// Newest first along first parents only, and empty when there is no head. What a merge brought in
// through its second parent is not part of this line.
Result<std::vector<git_oid>> Folder::walk() const {
  QIV_TRY(auto h, head());
  std::vector<git_oid> out;
  for (std::optional<git_oid> at = h; at;) {
    out.push_back(*at);
    QIV_TRY(at, first_parent(repo_.get(), *at));
  }
  return out;
}

// Unlike walk(), this takes its commits and their order from ancestry(), so commits reached
// through a merge's second parent are there as well.
Result<std::vector<git_oid>> Folder::all_commits() const {
  QIV_TRY(auto h, head());
  if (!h) return std::vector<git_oid>();
  QIV_TRY(auto known, ancestry(repo_.get(), *h));
  return known->order;
}

Result<std::vector<std::string>> Folder::commits() const {
  QIV_TRY(auto all, all_commits());
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& id : all) out.push_back(hex_of(id));
  return out;
}

// Takes a full id or its first digits, at least seven of them. Too short or not hex gives "not a
// version"; well formed but unmatched gives "no version".
Result<git_oid> Folder::oid(std::string_view text) const {
  bool hex = text.size() > 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
             });
  if (!hex) return support::fail("not a version: " + qiv_versions::quoted(text));
  // The digits are looked up in the first-parent history, not in the object store, so a commit
  // that exists but lies off that line is not found.
  QIV_TRY(auto history, walk());
  for (const auto& id : history) {
    // The history runs from the newest back, so if two ids share the digits the newer one is
    // returned.
    if (hex_of(id).starts_with(text)) return id;
  }
  return support::fail("no version " + std::string(text));
}

// The names are passed in so that list() reads the references once for the whole history instead
// of once per version.
Result<Version> Folder::version_with(const git_oid& id, const Names& names) const {
  QIV_TRY(auto c, git::commit(repo_.get(), id));
  Version v;
  v.id = hex_of(id);
  QIV_TRY(v.when, author_time(c.get()));
  const git_signature* author = git_commit_author(c.get());
  v.who = std::string(qiv_p2p_base::trim_white_space(
      support::utf8_lossy(author && author->name ? author->name : "")));
  // The raw message keeps leading line feeds, so a message that starts with one has an empty first
  // line, and `what` is then empty too.
  const char* raw = git_commit_message_raw(c.get());
  std::string message = support::utf8_lossy(raw ? raw : "");
  std::string_view rest = message;
  bool first = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view cut = rest.substr(0, nl);
    // Only a carriage return that ends a line before its line feed goes.
    if (nl != std::string_view::npos && cut.ends_with('\r')) cut.remove_suffix(1);
    std::string line(cut);
    if (first) v.what = line;
    first = false;
    // The prefix is ten characters long, hence substr(10). The first line is tested like the rest,
    // so a description that starts with these words lands in both `what` and `not_kept`.
    if (line.starts_with("Not kept: ")) v.not_kept.push_back(line.substr(10));
    // A last line without a line feed has been handled by now; going on would add 1 to npos.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (auto it = names.find(v.id); it != names.end()) v.name = it->second;
  return v;
}

Result<Version> Folder::version(const git_oid& id) const {
  QIV_TRY(auto n, names());
  return version_with(id, n);
}

Result<std::vector<Version>> Folder::list() const {
  QIV_TRY(auto n, names());
  QIV_TRY(auto history, walk());
  std::vector<Version> out;
  out.reserve(history.size());
  for (const auto& id : history) {
    QIV_TRY(auto v, version_with(id, n));
    out.push_back(std::move(v));
  }
  return out;
}

// Walks the trees with its own stack instead of recursion, so deep nesting can't exhaust the call
// stack. Folders give no entry of their own; they show only in the paths of their files.
Result<Snapshot> Folder::files_of(const git_oid& id) const {
  QIV_TRY(auto c, git::commit(repo_.get(), id));
  Snapshot out;
  std::vector<std::pair<git_oid, std::string>> stack{{*git_commit_tree_id(c.get()), ""}};
  while (!stack.empty()) {
    // The entry is moved out before pop_back() destroys it, and the loop below may grow the stack
    // and move its memory.
    auto [tree_id, prefix] = std::move(stack.back());
    stack.pop_back();
    // No system has a file this deep; a crafted version that nests further
    // would only cost memory for paths nobody can write.
    if (prefix.size() > kLongestPath) return support::fail("a path in the version is too long");
    QIV_TRY(auto tree, git::tree(repo_.get(), tree_id));
    for (std::size_t i = 0; i < git_tree_entrycount(tree.get()); ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
      std::string name = support::utf8_lossy(git_tree_entry_name(e));
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      switch (git_tree_entry_filemode(e)) {
        case GIT_FILEMODE_TREE:
          stack.emplace_back(*git_tree_entry_id(e), std::move(path));
          break;
        case GIT_FILEMODE_BLOB:
          out[path] = Item{*git_tree_entry_id(e), false};
          break;
        case GIT_FILEMODE_BLOB_EXECUTABLE:
          out[path] = Item{*git_tree_entry_id(e), true};
          break;
        // Links and entries that point to commits of other repositories are no files of a version
        // and are left out.
        default:
          break;
      }
    }
  }
  return out;
}

// An unknown version is an error, while a path that is missing or names a folder gives an empty
// optional. The bytes come back unchanged, with no text check and no UTF-8 conversion, unlike in
// lines().
Result<std::optional<std::string>> Folder::read(std::string_view version,
                                                std::string_view path) const {
  QIV_TRY(auto id, oid(version));
  QIV_TRY(auto files, files_of(id));
  auto it = files.find(std::string(path));
  if (it == files.end()) return std::optional<std::string>();
  QIV_TRY(auto blob, git::blob(repo_.get(), it->second.oid));
  return std::optional<std::string>(std::in_place,
                                    static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                    static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Without `older` the version is compared with its first parent; a first version has none, so all
// its files are "added". Nothing demands that `older` be the earlier one.
Result<std::vector<Change>> Folder::changes(std::optional<std::string_view> older,
                                            std::string_view newer) const {
  QIV_TRY(auto newer_id, oid(newer));
  QIV_TRY(auto newer_files, files_of(newer_id));
  std::optional<git_oid> older_id;
  if (older) {
    QIV_TRY(older_id, oid(*older));
  } else {
    QIV_TRY(older_id, first_parent(repo_.get(), newer_id));
  }
  Snapshot older_files;
  if (older_id) {
    QIV_TRY(older_files, files_of(*older_id));
  }
  // The set joins the paths of both sides, so a path on both is looked at once and the changes
  // come out sorted by path.
  std::set<std::string> paths;
  for (const auto& [p, _] : older_files) paths.insert(p);
  for (const auto& [p, _] : newer_files) paths.insert(p);
  std::vector<Change> out;
  for (const auto& p : paths) {
    auto o = older_files.find(p);
    auto n = newer_files.find(p);
    if (o == older_files.end())
      out.push_back({p, "added"});
    else if (n == newer_files.end())
      out.push_back({p, "removed"});
    else if (!(o->second == n->second))
      out.push_back({p, "changed"});
  }
  return out;
}

Result<std::vector<Line>> Folder::lines(std::optional<std::string_view> older,
                                        std::string_view newer, std::string_view path) const {
  QIV_TRY(auto newer_id, oid(newer));
  std::optional<git_oid> older_id;
  if (older) {
    QIV_TRY(older_id, oid(*older));
  } else {
    QIV_TRY(older_id, first_parent(repo_.get(), newer_id));
  }
  QIV_TRY(auto old_text, file_text(*this, older_id, path));
  QIV_TRY(auto new_text, file_text(*this, newer_id, path));
  return diff_lines(old_text, new_text);
}

}  // namespace qiv_versions
