/*
 * Speaks the request and Exit protocol as a WebSocket client over a borrowed SocketStream.
 * BeastSocket gives the raw recv and send the shape Beast expects, and WsLink::Impl stacks a Beast
 * WebSocket on top of it. A link exists only after a successful handshake; exchange then numbers a
 * request, writes it as one text message and reads messages until exit_in finds the Exit with that
 * number. Failures pass from errno to a Boost error code and through ws_error to a support::Error.
 */
#include "base/engine_ws.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>

#include "identity/json_strict.h"
#include "support/utf8.h"

namespace qiv_p2p_base::engine_door::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// A SocketStream as a synchronous Beast stream. The executor only feeds the
// timers Beast keeps for its asynchronous calls, which are never made here.
class BeastSocket {
 public:
  using executor_type = asio::io_context::executor_type;

  BeastSocket(SocketStream& socket, executor_type executor)
      : socket_(&socket), executor_(executor) {}
  executor_type get_executor() const noexcept { return executor_; }
  SocketStream& socket() { return *socket_; }

  // Beast's stream checks ask for the throwing forms as well; only the
  // error-code forms are ever called, since every call here passes one.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Fills only the first non-empty buffer with one recv. A short count is allowed here; Beast
  // calls again when it needs more.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      // A recv of zero bytes returns 0, which would be taken for the end of the stream below.
      if (b.size() == 0) continue;
      long n = socket_->recv_raw(b.data(), b.size());
      if (n < 0) {
        ec = errno_code();
        return 0;
      }
      // Beast expects the end of the stream as an error; a plain 0 without one would look like a
      // successful read.
      if (n == 0) ec = asio::error::eof;
      return static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Sends from the first non-empty buffer only. With a 6-byte header and a 100-byte payload, the
  // first call sends at most 6 bytes and Beast comes back for the rest.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      long n = socket_->send_raw(b.data(), b.size());
      if (n < 0) {
        ec = errno_code();
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
    return 0;
  }

 private:
  static boost::system::error_code errno_code() {
    // Must run directly after the failed call, and errno is saved first, before anything else can
    // change it.
    int e = errno;
    // The kernel time-out of a blocking socket reads as "try again".
    if (e == EAGAIN || e == EWOULDBLOCK) return asio::error::timed_out;
    return {e, boost::system::system_category()};
  }

  // Borrowed: the adaptor and the link above it don't close the descriptor.
  SocketStream* socket_;
  executor_type executor_;
};

// The client's end of a closed WebSocket: no more sending; the descriptor
// closes with its owner.
[[maybe_unused]] void teardown(beast::role_type, BeastSocket& s, boost::system::error_code& ec) {
  // Beast finds this function by argument-dependent lookup, so it has to stay in the namespace of
  // BeastSocket.
  s.socket().shutdown_write();
  ec = {};
}

support::Error ws_error(const boost::system::error_code& ec) {
  // Tested first because asio's timed_out is itself a system error, which the next branch would
  // turn into a plain errno error.
  if (ec == asio::error::timed_out) return support::Error(support::CommonError::TimedOut);
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return support::Error::from_errno(ec.value());
  // Codes from other categories, such as Beast's handshake errors or asio's eof, keep their
  // category and value.
  return support::Error(std::error_code(ec));
}

std::optional<nlohmann::json> exit_of(const nlohmann::json& v, std::string_view id) {
  if (!v.is_object()) return std::nullopt;
  auto tag = v.find("_tag");
  // The type is checked before get_ref, which throws on a value that isn't a string.
  if (tag == v.end() || !tag->is_string() || tag->get_ref<const std::string&>() != "Exit")
    return std::nullopt;
  auto request_id = v.find("requestId");
  if (request_id == v.end() || !request_id->is_string() ||
      request_id->get_ref<const std::string&>() != id)
    return std::nullopt;
  auto exit = v.find("exit");
  // An Exit without an "exit" member gives JSON null, which keeps it apart from nullopt, "not the
  // Exit asked for".
  return exit == v.end() ? nlohmann::json(nullptr) : *exit;
}

}  // namespace

std::string request_text(std::uint64_t id, std::string_view tag, const nlohmann::json& payload) {
  nlohmann::json message = {{"_tag", "Request"},
                            {"headers", nlohmann::json::array()},
                            {"id", std::to_string(id)},
                            {"payload", payload},
                            {"tag", std::string(tag)}};
  return compact(message);
}

std::optional<nlohmann::json> exit_in(std::string_view data, std::string_view id) {
  if (!support::is_utf8(data)) return std::nullopt;
  // Without exceptions, malformed text comes back as a discarded value, which is checked below.
  auto value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  // Deeper values are passed over like any unreadable message: walking or
  // writing them would recurse that deep.
  if (value.is_discarded() || qiv_identity::too_deep(value)) return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value) {
      // The first match wins and later elements are dropped. An array inside the array is not
      // searched, since exit_of accepts objects only.
      if (auto exit = exit_of(element, id)) return exit;
    }
    return std::nullopt;
  }
  return exit_of(value, id);
}

struct WsLink::Impl {
  explicit Impl(SocketStream& socket) : ws(BeastSocket(socket, io.get_executor())) {}
  // Declared before `ws`, whose construction takes this context's executor; members are built in
  // this order and destroyed in reverse.
  asio::io_context io{1};
  websocket::stream<BeastSocket> ws;
  beast::flat_buffer buffer;
  std::uint64_t counter = 0;
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsLink::~WsLink() = default;

support::Result<std::unique_ptr<WsLink>> WsLink::open(SocketStream& socket, std::string_view host,
                                                      std::string_view target) {
  auto impl = std::make_unique<Impl>(socket);
  // One frame per message; Beast's own limit on a received message (16 MiB)
  // stays in force.
  impl->ws.auto_fragment(false);
  boost::system::error_code ec;
  impl->ws.handshake(beast::string_view(host.data(), host.size()),
                     beast::string_view(target.data(), target.size()), ec);
  // A failed handshake drops `impl` but leaves the socket open with its owner.
  if (ec) return std::unexpected(ws_error(ec));
  return std::unique_ptr<WsLink>(new WsLink(std::move(impl)));
}

support::Result<nlohmann::json> WsLink::exchange(std::string_view tag,
                                                 const nlohmann::json& payload) {
  auto& ws = impl_->ws;
  // Counts up before use, so the first request is "1". A failed write still uses up its number,
  // and the Exit is matched against this same decimal text.
  std::string id = std::to_string(++impl_->counter);
  std::string text = request_text(impl_->counter, tag, payload);
  boost::system::error_code ec;
  ws.text(true);
  ws.write(asio::buffer(text), ec);
  if (ec) return std::unexpected(ws_error(ec));
  for (;;) {
    // Beast appends to the buffer, so a skipped message left in it would run together with the
    // next one.
    impl_->buffer.clear();
    ws.read(impl_->buffer, ec);
    // The receive time-out starts anew with each recv: it bounds the silence between arrivals, not
    // the whole exchange.
    if (ec) return std::unexpected(ws_error(ec));
    std::string data = beast::buffers_to_string(impl_->buffer.data());
    if (auto exit = exit_in(data, id)) return std::move(*exit);
  }
}

void WsLink::close() {
  boost::system::error_code ec;
  // Sends the close frame and waits for the peer's, so this can block until a socket time-out
  // passes.
  impl_->ws.close(websocket::close_reason{}, ec);
}

}  // namespace qiv_p2p_base::engine_door::detail
