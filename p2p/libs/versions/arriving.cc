// The record of an arrival under way ("arriving" in the folder's store
// sub-folder): written before the arrival touches the first file and
// removed once the head names the arrived version, so that a process killed
// in between (or a head that could not be written) leaves enough behind to
// finish the arrival instead of saving its files as a version of their own.
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/records_io.h"
#include "base/store.h"
#include "versions/git_util.h"
#include "versions/versions.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr const char* kRecord = "arriving";

bool oid_of(std::string_view hex, git_oid& out) {
  return hex.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&out, hex.data(), hex.size()) == 0;
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Lines of "key value"; none when a line is not of that form or a key the
// record needs is missing or malformed.
std::optional<Folder::Arriving> parse(const std::string& bytes) {
  Folder::Arriving out;
  bool have_tree = false, have_from = false;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    git_oid id;
    if (key == "from") {
      have_from = true;
      if (value == "none") continue;
      if (!oid_of(value, id)) return std::nullopt;
      out.from = id;
    } else if (key == "tree") {
      if (!oid_of(value, out.tree)) return std::nullopt;
      have_tree = true;
    } else if (key == "commit") {
      if (!oid_of(value, id)) return std::nullopt;
      out.commit = id;
    } else if (key == "parent") {
      if (!oid_of(value, id)) return std::nullopt;
      out.parents.push_back(id);
    } else if (key == "who") {
      out.who = value;
    } else if (key == "what") {
      out.what = value;
    } else if (key == "log") {
      out.log = value;
    } else {
      return std::nullopt;
    }
  }
  if (!have_tree || !have_from || (!out.commit && out.parents.size() != 2)) return std::nullopt;
  return out;
}

}  // namespace

Status Folder::record_arriving(const Arriving& arriving) const {
  std::string text = "from " + (arriving.from ? hex_of(*arriving.from) : std::string("none")) + "\n";
  text += "tree " + hex_of(arriving.tree) + "\n";
  if (arriving.commit) text += "commit " + hex_of(*arriving.commit) + "\n";
  for (const auto& p : arriving.parents) text += "parent " + hex_of(p) + "\n";
  if (!arriving.commit) {
    text += "who " + one_line(arriving.who) + "\n";
    text += "what " + one_line(arriving.what) + "\n";
  }
  text += "log " + one_line(arriving.log) + "\n";
  return qiv_p2p_base::store::write_whole(sub_ / kRecord, text);
}

void Folder::drop_arriving() const {
  // A record left behind once the head has moved on is dropped by the next
  // look, so a failure here costs nothing.
  if (::unlink((sub_ / kRecord).c_str()) == 0) (void)qiv_p2p_base::store::flush_folder(sub_);
}

Result<std::optional<git_oid>> Folder::finish_arrival() const {
  const fs::path place = sub_ / kRecord;
  auto bytes = qiv_p2p_base::records::read_whole(place);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<git_oid>();
    return support::fail(Error("reading " + place.string())
                             .caused_by(qiv_p2p_base::records::read_error(bytes.error())));
  }
  auto arriving = parse(*bytes);
  if (!arriving) {
    // Not ours to judge further: kept aside for whoever looks, and the
    // folder is saved as it stands.
    std::error_code ec;
    fs::rename(place, sub_ / "arriving.damaged", ec);
    if (ec) return support::fail(Error("setting aside " + place.string()).caused_by(Error::from_errno(ec.value())));
    return std::optional<git_oid>();
  }
  QIV_TRY(auto h, head());
  const bool unmoved = h ? arriving->from && git_oid_equal(&*h, &*arriving->from) : !arriving->from;
  std::optional<git_oid> moved;
  if (unmoved) {
    // Only when the folder holds exactly the arrived files does the
    // arrival finish; otherwise it was cut before its last file, or the
    // user changed the folder since: a save keeps what stands, and the
    // arrived version, offered again, is merged with it.
    QIV_TRY(auto scanned, scan());
    QIV_TRY(auto tree, write_tree(scanned.snapshot));
    if (git_oid_equal(&tree, &arriving->tree)) {
      if (arriving->commit) {
        QIV_TRY_VOID(set_head(*arriving->commit, arriving->log));
        moved = *arriving->commit;
      } else {
        QIV_TRY(auto id, commit(tree, arriving->parents, arriving->who, arriving->what, scanned.not_kept));
        moved = id;
      }
    }
  }
  drop_arriving();
  return moved;
}

}  // namespace qiv_versions
