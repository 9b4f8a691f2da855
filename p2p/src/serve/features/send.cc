#include "serve/features/send.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/failed.h"
#include "base/join.h"
#include "base/json_members.h"
#include "base/store.h"
#include "identity/json_strict.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/file_name.h"
#include "serve/answer/peers.h"
#include "serve/answer/size_words.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/piece_ring.h"
#include "support/async/select.h"
#include "support/async/timeout.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "support/page_buffer.h"
#include "support/utf8.h"
#include "varrow/quic/error.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDial = 15s;
// A piece is 1 MiB, not the 64 KiB a file push was first written with:
// every stream write is a hop onto the endpoint's strand and back, and at
// 64 KiB those hops held a 1 GiB push to half the stream's own speed.
constexpr std::size_t kPiece = 1 << 20;
// Pieces read ahead of the stream, so a read that waits for the disk (a
// file no longer in the page cache) holds the stream back only once all of
// them went out.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kHashPiece = 1 << 20;
constexpr std::size_t kMaxAnswer = 4096;
constexpr auto kProgressGap = 250ms;
// How long a send whose body the receiver stopped reading waits for the
// answer that says why.
constexpr auto kRefusalWait = 10s;

// An open file descriptor, closed when it goes.
class OpenFile {
 public:
  static support::Result<OpenFile> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(support::Error::from_errno(errno));
    return OpenFile(fd);
  }
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  support::Result<FileStamp> stamp() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(support::Error::from_errno(errno));
    return stamp_from(st);
  }
  // Up to `out.size()` bytes; 0 at the end.
  support::Result<std::size_t> read(std::span<std::uint8_t> out) const {
    while (true) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(support::Error::from_errno(errno));
    }
  }
  support::Status rewind() const {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(support::Error::from_errno(errno));
    return {};
  }

  static FileStamp stamp_from(const struct stat& st) {
    return {.size = static_cast<std::uint64_t>(st.st_size),
            .mtime_sec = st.st_mtim.tv_sec,
            .mtime_nsec = st.st_mtim.tv_nsec,
            .inode = static_cast<std::uint64_t>(st.st_ino),
            .device = static_cast<std::uint64_t>(st.st_dev)};
  }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
};

// Reads a file's first `size` bytes and no more: what grows while it is
// sent is not part of this send.
struct Prefix {
  std::shared_ptr<OpenFile> file;
  std::uint64_t left;
  support::Result<std::size_t> operator()(std::span<std::uint8_t> out) {
    if (left < out.size()) out = out.first(static_cast<std::size_t>(left));
    if (out.empty()) return 0;
    QIV_TRY(std::size_t n, file->read(out));
    left -= n;
    return n;
  }
};

// The first `size` bytes of the file through BLAKE3, as 64 lower-case hex
// characters; fewer when the file is shorter by now.
support::Result<std::string> hash_prefix(const std::shared_ptr<OpenFile>& file, std::uint64_t size) {
  const support::PageBuffer buffer(kHashPiece);
  support::Blake3 hasher;
  Prefix prefix{file, size};
  while (true) {
    QIV_TRY(std::size_t n, prefix(buffer.bytes()));
    if (n == 0) break;
    hasher.update(buffer.bytes().first(n));
  }
  QIV_TRY_VOID(file->rewind());
  return support::hex_encode(hasher.finalize());
}

// The file opened, its stamp then, and the hash of its first stamp.size bytes.
struct Measured {
  std::shared_ptr<OpenFile> file;
  FileStamp stamp;
  std::string hash;
};

support::Result<Measured> measure(const std::string& source) {
  QIV_TRY(auto opened, OpenFile::open(source));
  auto file = std::make_shared<OpenFile>(std::move(opened));
  QIV_TRY(FileStamp stamp, file->stamp());
  QIV_TRY(std::string hash, hash_prefix(file, stamp.size));
  return Measured{std::move(file), stamp, std::move(hash)};
}

// The refusal an answer frame carries, in the words of this side.
support::Error refusal(const json& answer, const std::string& device, const std::string& name,
                       std::uint64_t size) {
  if (qiv_p2p_base::json_members::member_or_null(answer, "kind") == json("NoRoom")) {
    return qiv_p2p_base::failed::Failed::no_room(
        fmt::format("{} has no room for {} ({})", device, name, size_in_words(size)));
  }
  return qiv_p2p_base::failed::Failed::refused(
      device + " refused it: " +
      qiv_p2p_base::json_members::member_or_null(answer, "why")
          .dump(-1, ' ', false, json::error_handler_t::replace));
}

// A connection given up on without an answer is dropped: closed with no
// reason, as a connection that simply goes away.
struct DropUnlessClosed {
  const varrow::endpoint::Connection& connection;
  bool closed = false;
  void close_sent() {
    connection.close(0, "sent");
    closed = true;
  }
  ~DropUnlessClosed() {
    if (!closed) connection.close(0, "");
  }
};

// Writes the body from `reader`, telling progress; the bytes written.
Task<support::Result<std::uint64_t>> push_body(const varrow::endpoint::Connection& connection,
                                               std::int64_t stream, support::async::PoolReader& reader,
                                               const EventWriter& say, const std::string& to,
                                               std::uint64_t size) {
  std::uint64_t sent = 0;
  auto last_progress = Clock::now() - kProgressGap;
  while (true) {
    auto piece = co_await reader.next();
    if (!piece) {
      if (piece.error().is(support::CommonError::Closed))
        co_return support::fail("the file's reader ended early");
      co_return std::unexpected(std::move(piece.error()));
    }
    if (piece->empty()) break;
    auto wrote = co_await connection.write_all(stream, *piece);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    sent += piece->size();
    if (Clock::now() - last_progress >= kProgressGap) {
      json sending = {{"ev", "sending"}, {"sent", sent}, {"to", to}, {"total", size}};
      auto told = co_await say(sending);
      if (!told) co_return std::unexpected(std::move(told.error()));
      last_progress = Clock::now();
    }
  }
  co_return sent;
}

}  // namespace


support::Result<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(support::Error::from_errno(errno));
  return OpenFile::stamp_from(st);
}

Task<support::Result<FileStamp>> send(std::shared_ptr<Service> node, const json& request,
                                      EventWriter say) {
  // An empty "to" would name the first device of all: nobody asked for it.
  const std::string to = request::text(request, "to");
  if (to.empty()) co_return support::fail("no device given");
  QIV_CO_TRY(auto device, qiv_p2p_base::store::find(to));
  if (!device) co_return support::fail("no such device");

  const std::string source = request::text(request, "path");
  auto plain = plain_name(source);
  if (!plain || source.find('\0') != std::string::npos) co_return support::fail("not a file");
  const std::string name = support::utf8_lossy(*plain);

  auto measured = co_await node->blocking(measure, source);
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  const FileStamp stamp = measured->stamp;
  const std::uint64_t size = stamp.size;
  const std::string hash = measured->hash;

  const auto began = Clock::now();
  auto dialed = co_await support::async::timeout(kDial, dial(node->endpoint, *device, alpn::kSend));
  if (!dialed) {
    if (dialed.error().is(support::CommonError::TimedOut))
      co_return std::unexpected(std::move(dialed.error()).context("no answer"));
    co_return std::unexpected(std::move(dialed.error()));
  }
  const varrow::endpoint::Connection& connection = *dialed;
  DropUnlessClosed drop{connection};

  json first_path = co_await dialed_path(connection);
  json connected = {{"ev", "connected"}, {"path", std::move(first_path)}, {"to", device->name}};
  auto said = co_await say(connected);
  if (!said) co_return std::unexpected(std::move(said.error()));

  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend out(connection, *stream);
  ConnRecv in(connection, *stream);

  json header = {
      {"from", qiv_p2p_base::store::my_name()}, {"hash", hash}, {"name", name}, {"size", size}};
  auto wrote = co_await qiv_p2p_base::join::write_frame(
      out, header.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  // The reads hold the file, so a send that ends early never closes what a
  // read still uses.
  support::async::PoolReader reader(node->executor, node->blocking_pool().get_executor(), kPieces,
                                    kPiece, Prefix{measured->file, size});
  // The body goes out while the receiver may stop reading it (it can't keep
  // the file): its answer then says why.
  auto [pushed, stop] = co_await support::async::select(
      push_body(connection, *stream, reader, say, device->name, size), connection.stopped(*stream));
  // Stopped, or already closed once the receiver's answer and its stop
  // both came: the answer says why either way.
  auto told_why = [](const support::Error& error) {
    return error.has(make_error_code(varrow::quic::StreamError::Stopped)) ||
           error.has(make_error_code(varrow::quic::StreamError::Closed));
  };
  std::optional<support::Error> stopped;
  std::uint64_t sent = 0;
  if (pushed && *pushed) {
    sent = **pushed;
  } else if (pushed && told_why(pushed->error())) {
    stopped = std::move(pushed->error());
  } else if (stop && *stop) {
    stopped = support::Error("the receiver stopped reading");
  } else if (pushed) {
    co_return std::unexpected(std::move(pushed->error()));
  } else if (stop) {
    // The connection's close came before the push noticed it: its reason
    // (a refusal, most often) is the answer.
    co_return std::unexpected(std::move(stop->error()));
  } else {
    co_return support::fail("the body's push ended early");
  }
  if (!stopped && sent < size) co_return support::fail("it got shorter while it was sent");
  if (!stopped) {
    // A short body is all written before the receiver's stop comes; the
    // stop then meets the finish.
    auto finished = co_await out.finish();
    if (!finished && told_why(finished.error())) {
      stopped = std::move(finished.error());
    } else if (!finished) {
      co_return std::unexpected(std::move(finished.error()));
    }
  }

  // Awaited in statements of their own: g++ 12 mishandles a co_await
  // inside a conditional expression.
  support::Result<std::vector<std::uint8_t>> frame = support::fail("no answer read");
  if (stopped) {
    frame = co_await support::async::timeout(kRefusalWait, qiv_p2p_base::join::read_frame(in, kMaxAnswer));
    if (!frame) co_return std::unexpected(std::move(*stopped));
  } else {
    frame = co_await qiv_p2p_base::join::read_frame(in, kMaxAnswer);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
  }
  json answer;
  try {
    answer = json::parse(frame->begin(), frame->end());
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  QIV_CO_TRY_VOID(qiv_identity::within_depth(answer));
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  drop.close_sent();

  if (qiv_p2p_base::json_members::member_or_null(answer, "ok") != json(true))
    co_return std::unexpected(refusal(answer, device->name, name, size));
  // An answer of ok to a body cut short is not a delivery.
  if (stopped) co_return std::unexpected(std::move(*stopped));
  const double rate = static_cast<double>(size) * 8 / secs / 1e6;
  json done = {{"bytes", size},
               {"ev", "done"},
               {"hash", hash},
               {"mbit_s", std::isfinite(rate) ? json(rate) : json(nullptr)},
               {"path", path(connection)},
               {"saved", qiv_p2p_base::json_members::member_or_null(answer, "saved")},
               {"secs", secs},
               {"to", device->name}};
  QIV_CO_TRY_VOID(co_await say(done));
  co_return stamp;
}

Task<support::Status> send_command(Session& session, const json& request) {
  EventWriter say = [&session](const json& event) { return session.say(event); };
  auto sent = co_await send(session.node_ptr(), request, std::move(say));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return support::Status{};
}

}  // namespace qiv_p2p::serve
