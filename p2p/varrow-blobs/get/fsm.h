// The asking side of the blob protocol as a chain of states: open a stream,
// write one get request, then read and verify the answer blob by blob (an
// 8-byte size, then the parent pairs and chunk groups of the asked ranges).
// Every item is checked against the blob's hash before it is handed out, so
// nothing unverified leaves the getter.
//
// Each step consumes its state and returns the next one (or a choice of
// them) or the step's error (get/error.h). The driver calls the steps in
// order, passes each verified item on, and for the children of a hash
// sequence supplies the child's hash; the getter never touches a store.
//
// States are moved, never shared; one request is driven by one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "support/error.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/util/stream.h"
#include "varrow-blobs/util/verified_reader.h"

namespace varrow_blobs::get {

template <class T>
using Task = util::stream::Task<T>;

// The two halves of one bidirectional stream.
struct StreamHalves {
  std::unique_ptr<util::stream::SendStream> send;
  std::unique_ptr<util::stream::RecvStream> recv;
};

// What the getter needs of a peer connection: a fresh bidirectional stream.
// A failure is an I/O error (closed ConnectionAborted, reset
// ConnectionReset, timeout TimedOut, anything else Other).
class GetStreamPair {
 public:
  virtual ~GetStreamPair() = default;
  virtual Task<support::Result<StreamHalves>> open_stream_pair() = 0;
};

namespace fsm {

using get::Task;
using Clock = std::chrono::steady_clock;
using VerifiedItem = util::VerifiedItem;

struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t payload_bytes_read = 0;
  std::uint64_t other_bytes_read = 0;
  // "RequestCounters { payload_bytes_written: 0, ... }"
  std::string debug() const;
  bool operator==(const RequestCounters&) const = default;
};

struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{0};
  std::string debug() const;
};

// What every later state carries, in one allocation: the counters, the
// start time and the walk over the asked offsets.
struct Misc {
  Misc(RequestCounters c, Clock::time_point s, protocol::ChunkRangesSeq r)
      : counters(c), start(s), ranges(std::move(r)), iter(ranges) {}
  Misc(const Misc&) = delete;
  Misc& operator=(const Misc&) = delete;
  RequestCounters counters;
  Clock::time_point start;
  // The walk keeps a reference to `ranges`; both live here, so moving the
  // states (which hold Misc by pointer) never invalidates it.
  protocol::ChunkRangesSeq ranges;
  protocol::NonEmptyRequestRangeSpecIter iter;
};

class AtInitial;
class AtConnected;
class AtStartRoot;
class AtStartChild;
class AtBlobHeader;
class AtBlobContent;
class AtEndBlob;
class AtClosing;

AtInitial start(std::shared_ptr<GetStreamPair> connection, protocol::GetRequest request,
                RequestCounters counters = {});

class AtInitial {
 public:
  // Opens the stream. Fails with InitialNextError::Open.
  Task<support::Result<AtConnected>> next() &&;

 private:
  friend AtInitial start(std::shared_ptr<GetStreamPair>, protocol::GetRequest, RequestCounters);
  AtInitial(std::shared_ptr<GetStreamPair> c, protocol::GetRequest r, RequestCounters k)
      : connection_(std::move(c)), request_(std::move(r)), counters_(k) {}
  std::shared_ptr<GetStreamPair> connection_;
  protocol::GetRequest request_;
  RequestCounters counters_;
};

using ConnectedNext = std::variant<AtStartRoot, AtStartChild, AtClosing>;
using EndBlobNext = std::variant<AtStartChild, AtClosing>;

class AtConnected {
 public:
  // Writes the request and finishes the sending direction. Fails with
  // ConnectedNextError::RequestTooBig (nothing written) or Write.
  Task<support::Result<ConnectedNext>> next() &&;

 private:
  friend class AtInitial;
  AtConnected() = default;
  Clock::time_point start_;
  StreamHalves halves_;
  protocol::GetRequest request_;
  RequestCounters counters_;
};

class AtStartRoot {
 public:
  AtBlobHeader next() &&;
  const protocol::ChunkRanges& ranges() const { return ranges_; }

 private:
  friend class AtConnected;
  AtStartRoot() = default;
  protocol::ChunkRanges ranges_;
  Hash hash_;
  std::unique_ptr<util::stream::RecvStream> recv_;
  std::unique_ptr<Misc> misc_;
};

class AtStartChild {
 public:
  // The child offset k: child k - 1 of the root's hash sequence.
  std::uint64_t offset() const { return offset_; }
  const protocol::ChunkRanges& ranges() const { return ranges_; }
  // The driver found child k - 1 and gives its hash.
  AtBlobHeader next(const Hash& hash) &&;
  // The sequence has no such child: close without checking the end.
  AtClosing finish() &&;

 private:
  friend class AtConnected;
  friend class AtEndBlob;
  AtStartChild() = default;
  protocol::ChunkRanges ranges_;
  std::uint64_t offset_ = 0;
  std::unique_ptr<util::stream::RecvStream> recv_;
  std::unique_ptr<Misc> misc_;
};

class AtBlobHeader {
 public:
  // Reads the 8-byte size. Fails with AtBlobHeaderNextError::NotFound when
  // the stream ended cleanly before it, Read otherwise.
  Task<support::Result<std::pair<AtBlobContent, std::uint64_t>>> next() &&;
  const Hash& hash() const { return hash_; }

 private:
  friend class AtStartRoot;
  friend class AtStartChild;
  AtBlobHeader() = default;
  protocol::ChunkRanges ranges_;
  Hash hash_;
  std::unique_ptr<util::stream::RecvStream> recv_;
  std::unique_ptr<Misc> misc_;
};

class AtBlobContent {
 public:
  struct More;
  using Next = std::variant<More, AtEndBlob>;
  // The next verified item (or the DecodeError that ended the blob; the
  // driver then gives the request up), or done.
  Task<Next> next() &&;
  // Reads and checks every remaining item, discarding them.
  Task<support::Result<AtEndBlob>> drain() &&;
  const Hash& hash() const { return hash_; }
  std::uint64_t size() const;

  AtBlobContent(AtBlobContent&&) noexcept;
  AtBlobContent& operator=(AtBlobContent&&) noexcept;
  ~AtBlobContent();

 private:
  friend class AtBlobHeader;
  AtBlobContent() = default;
  std::unique_ptr<bao::ResponseDecoder> decoder_;
  Hash hash_;
  std::unique_ptr<util::stream::RecvStream> recv_;
  std::unique_ptr<Misc> misc_;
  // The announced size was 0 for a hash that is not the empty one.
  bool empty_mismatch_ = false;
};

class AtEndBlob {
 public:
  Task<EndBlobNext> next() &&;  // never waits; a task for uniformity
  EndBlobNext next_now() &&;

 private:
  friend class AtBlobContent;
  AtEndBlob() = default;
  std::unique_ptr<util::stream::RecvStream> recv_;
  std::unique_ptr<Misc> misc_;
};

struct AtBlobContent::More {
  AtBlobContent next;
  support::Result<VerifiedItem> item;
};

class AtClosing {
 public:
  // Checks the end of the stream when asked to (an extra byte is only
  // logged) and reports the request's stats. Fails with
  // AtClosingNextError::Read.
  Task<support::Result<Stats>> next() &&;

 private:
  friend class AtConnected;
  friend class AtStartChild;
  friend class AtEndBlob;
  AtClosing() = default;
  std::unique_ptr<Misc> misc_;
  std::unique_ptr<util::stream::RecvStream> recv_;
  bool check_end_ = true;
};

}  // namespace fsm

}  // namespace varrow_blobs::get
