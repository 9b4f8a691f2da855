// Sending one file of this device to one of the owner's devices over
// "brannoc/send/1": the file is hashed first (on the blocking pool), then
// the device is dialled (within 15 s), and one stream carries a header
// frame ({"from","hash","name","size"}), the raw body and, back, the
// receiver's answer frame. The control command "send" and the outbox both
// use it; the events it writes ("connected", "sending" at most every 250
// ms, "done") go to the writer it is given.
//
// The body is the file's first `size` bytes as the open file showed them
// before it was hashed, read from that same open file. The receiver may
// refuse with a reason of its own ({"ok":false,"why"}), also while the body
// still streams, by ceasing to read it: the send then reads that answer.
//
// Each call is one transfer on a connection of its own; calls may run at
// once. Nothing is retried and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "serve/control/session.h"
#include "serve/service.h"
#include "support/error.h"

namespace qiv_p2p::serve {

// Writes one event; its failure (the client went away) stops the transfer.
using EventWriter = std::function<Task<support::Status>(const nlohmann::json&)>;

// A file's size, modification time and inode: when a file's stamp after a
// send is the one it had when it was opened to be hashed, the receiver got
// the file as it is.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, links followed. Errors: the system's.
support::Result<FileStamp> stamp_of(const std::string& path);

// {"to": device name or id prefix, "path": the file}. Succeeds after the
// done event was written, with the stamp the file had when it was opened.
// Errors: "no device given" (no "to"), "no such device", "not a file", the
// system's error for the file, "it got shorter while it was sent", "no
// answer" (no connection within 15 s, caused by the time-out), the
// connection's errors, the answer frame's, a NoRoom failure "{device} has
// no room for {name} ({size in words})" when the receiver's disk is full,
// and else a Refused failure "{device} refused it: {why as JSON}" when the
// answer is not ok.
Task<support::Result<FileStamp>> send(std::shared_ptr<Service> node, const nlohmann::json& request,
                                      EventWriter say);

// The control command: `send` with the session's own events.
Task<support::Status> send_command(Session& session, const nlohmann::json& request);

}  // namespace qiv_p2p::serve
