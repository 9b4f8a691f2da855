// A talk as this process holds it in step with its file: the start line,
// each feed's tip, where every line sits in the file, the command ids said
// and the said order, but none of the lines' bodies. The file is appended
// to, one flushed write per change, so a line costs the same in a talk of
// ten lines and one of a million; a line's body is read back from the file
// only when it is asked for.
//
// The first open of a talk in a process reads its file through once; later
// opens only check that the file is still the one held (its size and
// change time) and read it again if not. A talk file of the earlier form
// (one JSON object, `Talk::to_json`) is read and rewritten in the line form
// at its first open.
//
// Thread-safety: every function may run on any thread; each talk guards its
// own state. The node's talk lock still orders load-change-save sequences
// of writers; these functions never block on the network, but do block on
// the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "identity/key.h"
#include "support/error.h"
#include "talk/line.h"
#include "talk/talk.h"

namespace qiv_p2p_talk {

// What the talk files have cost this process so far, for tests and
// benchmarks: lines read from JSON, bytes read from and written to talk
// files (read marks excluded).
struct FileCounts {
  std::uint64_t lines_parsed = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};
FileCounts file_counts();

// How many bytes of lines one page holds at most (at least one line): of
// an exchange between devices, and of a talk's view for a client, so a
// talk of any length goes a page at a time. QIV_P2P_TALK_PAGE_BYTES, else
// 4 MiB.
std::size_t page_bytes();

class StoredTalk;
using Stored = std::shared_ptr<StoredTalk>;

class StoredTalk {
 public:
  // The talk with this id. Errors as Talk::load's, and "a damaged talk
  // file: {}" for a file whose lines are out of their feeds' order.
  static support::Result<Stored> open(std::string_view id);
  // Writes `talk`'s file whole (the talk must hold its start line) and
  // holds it. Errors: "not a talk id", "talk {} has no start line", the
  // system's.
  static support::Result<Stored> create(const Talk& talk);
  // Every talk whose file opens, in id order.
  static std::vector<Stored> all();
  // The first talk whose id starts with `text`, else the first whose name
  // is `text`; null when none.
  static Stored find(std::string_view text);
  // The talk started for this guest; null when none.
  static Stored of_guest(std::string_view guest);
  // How many guests' talks there are.
  static std::size_t guest_talks();

  const std::string& id() const { return id_; }
  const Line& start_line() const { return start_; }
  std::string name() const;
  std::vector<std::string> members() const;
  bool has_member(std::string_view key) const;
  std::optional<std::string> guest() const;
  std::optional<std::string> member_name(std::string_view key) const;

  Heads heads() const;
  // Whether it holds lines that a holder of `heads` lacks.
  bool ahead_of(const Heads& heads) const;
  // Say and propose lines.
  std::size_t said_count() const;
  // The said lines from `from` (in Talk::said's order), as many as fit in
  // `budget` bytes of the file's lines but at least one. Errors: reading
  // the file.
  support::Result<std::vector<Line>> said(std::size_t from, std::size_t budget) const;
  support::Result<std::optional<Line>> last_said() const;
  // The time of the last said line.
  std::optional<std::uint64_t> last_at() const;
  // What a holder of `heads` lacks, oldest first in each feed, feeds in
  // author order, as many as fit in `budget` bytes but at least one.
  support::Result<std::vector<Line>> since(const Heads& heads, std::size_t budget) const;
  // Others' lines and every propose line that `marks` do not hold read.
  std::size_t unread(std::string_view me, const ReadMarks& marks) const;
  // The hashes of the files the said lines name, in file order.
  std::vector<std::string> files() const;
  // The whole talk as a value (reads every line).
  support::Result<Talk> whole() const;

  // Merges lines in order, as Talk::insert does each, and appends the new
  // ones in one flushed write. `skipped` has a refused line's error.
  struct Merge {
    std::size_t added = 0;
    std::vector<support::Error> skipped;
  };
  support::Result<Merge> insert(std::vector<Line> lines);
  // As Talk::say_with and Talk::propose, with the line on the disk before
  // they return.
  support::Result<Line> say_with(const qiv_identity::Secret& secret, std::string_view text, std::string_view cmd,
                                 std::uint64_t at, std::optional<nlohmann::json> file = std::nullopt);
  support::Result<Line> propose(const qiv_identity::Secret& secret, std::string_view guest, std::string_view text,
                                std::string_view cmd, std::uint64_t at);
  // Marks every said line read. Errors: the system's.
  support::Status mark_read() const;

  // Where one line sits; public only for the implementation's helpers.
  struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t at = 0;
    std::uint32_t length = 0;  // with its line feed
    char kind = 0;             // 's'tart, 'y' say, 'p'ropose
  };
  struct Feed {
    std::string author;
    std::vector<Entry> lines;  // lines[i] has seq i + 1
    std::string tip;           // the id of the last line
  };
  struct SaidRef {
    std::uint64_t at;
    std::uint32_t feed;
    std::uint64_t seq;
    auto operator<=>(const SaidRef&) const = default;
  };
  explicit StoredTalk(std::string id) : id_(std::move(id)) {}

 private:
  struct Commands {
    std::uint64_t any = 0;      // the first line with the id
    std::uint64_t propose = 0;  // the first propose line with the id
  };

  support::Status scan_record(std::string_view record, std::uint64_t offset, std::vector<Line>& lasts);
  support::Status scan_end(std::vector<Line>& lasts);
  void take(const Line& line, std::uint64_t offset, std::uint32_t length);
  support::Result<Line> read_at(int fd, const Entry& entry) const;
  support::Result<Line> line_of(std::uint32_t feed, std::uint64_t seq) const;
  support::Result<bool> admit(const Line& line, std::map<std::string, std::pair<std::uint64_t, std::string>>& staged,
                              std::map<std::string, std::uint64_t>& staged_at) const;
  support::Status append(const std::vector<Line>& lines);
  support::Result<Line> say_locked(const qiv_identity::Secret& secret, std::string_view kind, nlohmann::json body,
                                   std::uint64_t at);
  const Feed* feed_of(std::string_view author) const;
  bool said_by_cmd(std::string_view author, std::string_view cmd, bool propose, std::uint64_t& seq) const;

  friend struct StoredAccess;

  mutable std::mutex lock_;
  std::string id_;
  std::string path_;
  Line start_;
  std::vector<Feed> feeds_;                      // in author order
  std::map<std::string, std::uint32_t> by_author_;
  std::vector<SaidRef> said_;                    // sorted
  std::vector<std::unordered_map<std::string, Commands>> commands_;  // by feed
  std::vector<std::string> files_;
  std::uint64_t size_ = 0;  // bytes of the file held
  std::int64_t changed_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace qiv_p2p_talk
