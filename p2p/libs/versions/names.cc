// Names of versions: references under refs/qiv/names/ that point at a blob
// holding the name text, so naming never changes a commit.
#include <cctype>

#include "base/white_space.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

using support::Status;

namespace {

constexpr std::size_t kLongestName = 120;

// The first `n` characters; a byte that does not continue a sequence starts
// one, so a multi-byte character is never cut in half.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && seen++ == n) return text.substr(0, i);
  }
  return text;
}

std::string name_ref(const git_oid& commit) {
  return "refs/qiv/names/" + hex_of(commit);
}

Status store_name(git_repository* repo, const git_oid& commit, std::string_view text) {
  QIV_TRY(auto odb, git::odb(repo));
  QIV_TRY(auto blob, git::write(repo, odb.get(), GIT_OBJECT_BLOB, first_chars(text, kLongestName)));
  return git::set_reference(repo, name_ref(commit), blob, "named");
}

bool commit_hex(const std::string& text, git_oid* out) {
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return git_oid_fromstr(out, text.c_str()) == 0;
}

}  // namespace

Status Folder::name(std::string_view version, std::string_view text) const {
  QIV_TRY(auto commit, oid(version));
  std::string_view trimmed = qiv_p2p_base::trim_white_space(text);
  if (!trimmed.empty()) return store_name(repo_.get(), commit, trimmed);
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo_.get(), name_ref(commit).c_str());
  if (rc == GIT_ENOTFOUND) return {};
  if (rc < 0) return git::fail(rc);
  git::Ref ref(raw);
  if (rc = git_reference_delete(ref.get()); rc < 0) return git::fail(rc);
  return {};
}

Status Folder::take_names(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  QIV_TRY(auto current, names());
  QIV_TRY(auto odb, git::odb(repo_.get()));
  for (const auto& [id_text, text] : pairs) {
    git_oid commit;
    if (!commit_hex(id_text, &commit)) continue;
    // A name given on this device is never replaced by an arrived one.
    if (current.contains(hex_of(commit))) continue;
    if (!git::present(repo_.get(), odb.get(), commit, true)) continue;
    QIV_TRY_VOID(store_name(repo_.get(), commit, text));
  }
  return {};
}

}  // namespace qiv_versions
