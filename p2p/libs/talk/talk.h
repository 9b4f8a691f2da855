// Talks: group conversations among a fixed set of member devices, each the
// set of lines its members wrote, one signed hash-linked feed per author.
// A talk is started here or first heard of through its start line, grows by
// this device's own lines and by lines merged from other devices one at a
// time, and lives in one file of lines per talk in the data folder's
// "talks" folder, beside this device's read marks ("read.json").
//
// A Talk is a plain value the caller owns; the talk as a node keeps it, in
// step with its file and appended to a line at a time, is a StoredTalk
// (stored_talk.h). Every operation runs on the caller's thread with
// blocking file input and output; callers serialise load-change-save
// sequences on one talk and on the read marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/key.h"
#include "support/error.h"
#include "talk/line.h"

namespace qiv_p2p_talk {

// Author text -> the seq of that author's last line.
using Heads = std::map<std::string, std::uint64_t>;
// Talk id -> author text -> the highest seq marked read.
using ReadMarks = std::map<std::string, std::map<std::string, std::uint64_t>>;

class Talk {
 public:
  std::string id;  // the id of the start line
  std::map<std::string, std::vector<Line>> feeds;

  // Starting. The member list is this device first, then the given members
  // other than it in their order (repeats kept); display names are kept for
  // members only. Nothing is saved.
  static Talk start(const qiv_identity::Secret& secret, std::string_view name,
                    const std::vector<std::string>& members, const std::map<std::string, std::string>& names,
                    std::uint64_t at);
  // Named "Guest " and the guest's short form; the body also holds "guest".
  static Talk start_for_guest(const qiv_identity::Secret& secret, std::string_view guest,
                              const std::vector<std::string>& members,
                              const std::map<std::string, std::string>& names, std::uint64_t at);
  // A talk first heard of from another device. Errors: "not a start line",
  // the signature check's texts.
  static support::Result<Talk> from_start(const Line& line);

  // This device's next signed line (the talk is not changed): seq and prev
  // follow its feed, and `at` never goes below its last line's.
  Line make(const qiv_identity::Secret& secret, std::string_view kind, nlohmann::json body,
            std::uint64_t at) const;
  // Merges one line: true when added, false when exactly this line is
  // already here. Errors (the talk is unchanged): "unknown talk version {}",
  // the signature check's texts, "not a device key" for an author key not
  // written as 64 lower-case hex digits, "another talk's start", "a line
  // for another talk", "a propose line outside its guest's talk", "unknown
  // line kind {}", "{} isn't in this talk", "a fork: {} has two lines at
  // {}", "missing lines before {} {}", "{} {} doesn't follow its previous
  // line", "{} {} goes back in time".
  support::Result<bool> insert(Line line);
  // Says `text` once per command id: a repeat returns the first line.
  // Errors: "this device isn't in this talk", a file value nested too deep
  // to store, or the insert's.
  support::Result<Line> say_with(const qiv_identity::Secret& secret, std::string_view text, std::string_view cmd,
                                 std::uint64_t at, std::optional<nlohmann::json> file = std::nullopt);
  // A guest's words, signed by this device. Errors: "not this guest's
  // talk", "this device isn't in this talk", or the insert's.
  support::Result<Line> propose(const qiv_identity::Secret& secret, std::string_view guest, std::string_view text,
                                std::string_view cmd, std::uint64_t at);

  // Reading the start line. A talk read from a damaged file may have none:
  // then start_line is null, the name empty and the member list empty.
  const Line* start_line() const;
  std::string name() const;
  std::vector<std::string> members() const;
  std::optional<std::string> guest() const;
  std::optional<std::string> member_name(std::string_view key) const;

  // Say and propose lines by time, then author, then seq.
  std::vector<const Line*> said() const;
  Heads heads() const;
  // Copies of the lines a holder of `heads` lacks, feeds in author order.
  std::vector<Line> since(const Heads& heads) const;

  // The talk file's content: {"id":...,"feeds":{author:[lines]}}.
  std::string to_json() const;
  // Also accepts [id, feeds]. Errors: "missing field `id`" or `feeds`,
  // "invalid type: ..., expected struct Talk", a line's reading error,
  // "nested more than {} levels deep", the JSON reader's text.
  static support::Result<Talk> from_json(std::string_view text);

  // Files, in the folder of qiv_p2p_base::store::home(); a node keeps its
  // talks through StoredTalk (stored_talk.h), which these go through too.
  // The file of a talk id; ids are 64 lower-case hex digits.
  static std::filesystem::path path(std::string_view id);
  // Writes the talk's file whole. Errors: "not a talk id {}" for an id that
  // is not 64 lower-case hex digits (no file is touched), "talk {} has no
  // start line", or the system's error.
  support::Status save() const;
  // Errors: "no talk {}" (short id) over the system's error, or over "not a
  // talk id" for an id that could name a file outside the talks folder; the
  // file's reading error.
  static support::Result<Talk> load(std::string_view id);

  // This device's read marks; a missing or damaged file reads as none.
  static ReadMarks read_marks();
  // Replaces the read marks file. Errors: the system's.
  static support::Status save_read_marks(const ReadMarks& marks);
};

// The display name a start line records for a member.
std::optional<std::string> recorded_name(const Line& start, std::string_view key);

// Whether `id` has the form of a talk id: 64 lower-case hex digits.
bool is_talk_id(std::string_view id);

}  // namespace qiv_p2p_talk
