/*
 * Dials a relay over TCP, through an HTTP proxy if one is set and under TLS for https and wss,
 * asks for the protocol upgrade, answers the server's login challenge and then runs the
 * connection. The client, its sink and a detached reader task share one Conn, which has no lock of
 * its own. The reader starts only after the login; it gives received datagrams and endpoint-gone
 * frames to the DatagramRoute, if there is one, and queues the other frames for the client's
 * owner. One FrameDecoder passes from the upgrade answer through the handshake to the reader,
 * since a read may already bring bytes of the next step.
 */
#include "varrow/socket/transports/relay/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/async/oneshot.h"
#include "support/log.h"
#include "varrow/socket/transports/relay/tls_pipe.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "varrow::socket::transports::relay::client";
// Bounds the proxy's answer and the relay's upgrade answer. The upgrade reader checks it between
// reads of up to 1024 bytes, so a header of up to 9216 bytes can still get through.
constexpr std::size_t kMaxHeaderBytes = 8192;
// Once this many frames wait unread, the reader's send suspends and the socket is not read until
// the owner takes one.
constexpr std::size_t kFrameQueue = 32;
// A read takes what a busy relay has sent since the last one, as much as
// the decoder has room for and at least one full datagram frame.
constexpr std::size_t kReadSize = kFrameHeaderLen + 35 + kMaxDatagramContents;

// Each code names the step of connect() that failed; the cause hangs below it in the error chain.
// The switch has no default, so that a compiler can warn of an enumerator left out, and the last
// return serves values outside the enum.
class ConnectCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay-connect"; }
  std::string message(int c) const override {
    switch (static_cast<ConnectError>(c)) {
      case ConnectError::Resolve: return "failed to resolve relay host";
      case ConnectError::NoAddress: return "relay host has no usable address";
      case ConnectError::Tcp: return "failed to connect to relay server";
      case ConnectError::Proxy: return "the proxy refused the tunnel to the relay server";
      case ConnectError::Tls: return "TLS handshake with relay server failed";
      case ConnectError::Upgrade: return "relay server refused the protocol upgrade";
      case ConnectError::Handshake: return "relay handshake failed";
    }
    return "relay connect error";
  }
};

// These codes appear as the cause right under ConnectError::Handshake, and auth_denied_reason()
// depends on that pairing.
class HandshakeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay-handshake"; }
  std::string message(int c) const override {
    switch (static_cast<HandshakeError>(c)) {
      case HandshakeError::AuthDenied: return "relay server refused authentication";
      case HandshakeError::UnexpectedFrame: return "unexpected frame during the relay handshake";
      case HandshakeError::StreamEnded: return "relay server closed the connection during the handshake";
    }
    return "relay handshake error";
  }
};

// Keeps the text only. Code that must tell an end of stream or an aborted operation from other
// errors has to test the error code before it calls this.
support::Error io_error(const boost::system::error_code& ec) {
  return support::Error(ec.message());
}

// The step comes first in the chain and its cause next. A refused login thus reads Handshake,
// AuthDenied, then the server's reason.
support::Error connect_error(ConnectError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}

std::optional<SocketAddr> to_socket_addr(const tcp::endpoint& ep) {
  auto a = ep.address();
  // The scope id of an IPv6 address is kept below, as a link-local address is ambiguous without
  // its interface.
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
  auto v6 = a.to_v6();
  return SocketAddr::v6(v6.to_bytes(), ep.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace

const std::error_category& connect_error_category() {
  // Error categories compare by address, so there must be exactly one instance; a function-local
  // static also makes its first use from several threads sound.
  static const ConnectCategory c;
  return c;
}
const std::error_category& handshake_error_category() {
  static const HandshakeCategory c;
  return c;
}

// Parses each extra root now, so that a bad one fails here and not at the first dial. Only the PEM
// text is kept; client_context() builds the context from it later.
support::Result<std::shared_ptr<const RelayTlsConfig>> make_tls_config(const CaRootsConfig& roots) {
  auto config = std::make_shared<RelayTlsConfig>();
  std::string extra;
  for (const auto& pem : roots.extra_roots_pem) {
    // The BIO reads the string in place without copying, so `pem` must outlive it.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int count = 0;
    // The OpenSSL error queue belongs to the thread and may hold older entries; emptied here, it
    // tells afterwards only how this loop ended.
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The certificate is parsed only to check and count it.
      X509_free(cert);
      ++count;
    }
    const unsigned long last = ERR_peek_last_error();
    // The loop ends with an error in either case: "no start line" means that no further
    // certificate follows, anything else that one is malformed. Two good certificates followed by
    // a damaged third give a count of 2 but no clean end, and the whole root is refused.
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (count == 0) return support::fail("an extra root holds no certificate");
    if (last != 0 && !clean_end) return support::fail("an extra root certificate does not parse");
    extra += pem;
    // Without the newline, the END line of one root would run into the BEGIN line of the next.
    if (!extra.ends_with('\n')) extra += '\n';
  }
  // Left unset when there are no extra roots: unset and empty text would be different keys in the
  // shared context map.
  if (!extra.empty()) config->extra_ca_pem = std::move(extra);
  return std::shared_ptr<const RelayTlsConfig>(std::move(config));
}

namespace {

// Client contexts by their extra roots, shared by every configuration of
// the process while any holds one: the system's roots take about a
// megabyte parsed, and each endpoint (each relay connection of a program
// that makes many) would otherwise hold its own. A context is not changed
// once made. Entries of contexts no longer held go at the next miss.
struct SharedContexts {
  std::mutex mutex;
  // Weak, so that the map keeps no context alive. The key without a value stands for the system's
  // roots alone.
  std::map<std::optional<std::string>, std::weak_ptr<asio::ssl::context>> by_roots;
};

SharedContexts& shared_contexts() {
  static SharedContexts s;
  return s;
}

support::Result<std::shared_ptr<asio::ssl::context>> make_client_context(const std::optional<std::string>& extra_ca_pem) {
  auto& shared = shared_contexts();
  // Held while a context is built, so that two callers who miss on the same roots at once end up
  // sharing one context.
  std::lock_guard lock(shared.mutex);
  if (auto it = shared.by_roots.find(extra_ca_pem); it != shared.by_roots.end()) {
    // An entry whose context is gone fails to lock and falls through to a new build, which
    // replaces it.
    if (auto held = it->second.lock()) return held;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (extra_ca_pem) {
    boost::system::error_code ec;
    ctx->add_certificate_authority(asio::buffer(*extra_ca_pem), ec);
    if (ec) return support::fail(support::Error(ec.message()).context("can't load the extra roots"));
  }
  // The chain is checked for every connection made with this context; the host name differs by
  // connection and is set in connect().
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // AES-128-GCM first (as browsers ask): every relayed byte goes through
  // it twice, and it costs markedly less than AES-256 (bench-relay's
  // relayed figure rose by about a sixth); the others stay acceptable.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  std::erase_if(shared.by_roots, [](const auto& e) { return e.second.expired(); });
  shared.by_roots[extra_ca_pem] = ctx;
  return ctx;
}

}  // namespace

// Two levels of cache: the configuration holds its context strongly, so reconnects reuse it, while
// the process-wide map lets separate configurations with the same roots share one. The locks are
// taken in the order cache, then map; keep that order in new code.
support::Result<std::shared_ptr<asio::ssl::context>> RelayTlsConfig::client_context() const {
  std::lock_guard lock(cache->mutex);
  if (cache->context) return cache->context;
  QIV_TRY(cache->context, make_client_context(extra_ca_pem));
  return cache->context;
}

// Both options are best effort and their errors are ignored. Without Nagle's algorithm a small
// frame does not wait for earlier data to be acknowledged. The low-water mark stops the socket
// from reporting itself writable while 128 KiB are still unsent, which keeps the backlog in this
// process instead of the kernel.
void set_up_relay_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Asio has no option type for it; a kernel without it keeps its default.
  const int unsent = 128 * 1024;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

// Looks for the pair Handshake, AuthDenied anywhere in the chain, since callers may have wrapped
// the error further. No value means some other failure; an empty string means a refusal without a
// recorded cause. Writing the bound as i + 1 keeps an empty chain from wrapping around.
std::optional<std::string> auth_denied_reason(const support::Error& e) {
  auto chain = e.chain();
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (chain[i].code == make_error_code(ConnectError::Handshake) &&
        chain[i + 1].code == make_error_code(HandshakeError::AuthDenied)) {
      if (i + 2 < chain.size()) return chain[i + 2].message;
      return std::string();
    }
  }
  return std::nullopt;
}

// The connection both halves and the reader task share.
struct RelayClient::Conn {
  // The timer takes its executor from the socket, so `stream` must stay declared before
  // `write_ended`.
  explicit Conn(tcp::socket s) : stream(std::move(s)), write_ended(socket().get_executor()) {}
  Conn(tcp::socket s, std::shared_ptr<asio::ssl::context> c)
      : ctx(std::move(c)), stream(std::in_place_type<TlsPipe>, std::move(s), *ctx),
        write_ended(socket().get_executor()) {}

  tcp::socket& socket() {
    if (auto* t = std::get_if<TlsPipe>(&stream)) return t->next_layer();
    return std::get<tcp::socket>(stream);
  }
  // Cuts the connection without a TLS close_notify. Pending operations end with operation_aborted,
  // which the reader takes as a quiet end.
  void close() {
    boost::system::error_code ec;
    socket().close(ec);
  }

  // Declared before `stream`, because the TLS pipe is built on this context and must be destroyed
  // first.
  std::shared_ptr<asio::ssl::context> ctx;
  std::variant<tcp::socket, TlsPipe> stream;
  // Set by the first Sink::close(), which makes later calls do nothing.
  bool send_closed = false;
  int writes_in_flight = 0;  // an abandoned send may still be writing
  asio::steady_timer write_ended;  // rung as each write ends
};

namespace {

// Returns as soon as some bytes are there, often fewer than `buf` holds; failures come back in
// `ec`, also for the plain socket.
asio::awaitable<std::size_t> read_some(RelayClient::Conn& c, std::span<std::uint8_t> buf, boost::system::error_code& ec) {
  if (auto* t = std::get_if<TlsPipe>(&c.stream)) co_return co_await t->read_some(buf, ec);
  co_return co_await std::get<tcp::socket>(c.stream).async_read_some(asio::buffer(buf.data(), buf.size()),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
}

// Finishes when all bytes are written or the write fails. The bytes are not copied for a plain
// socket, so they must stay valid until then.
asio::awaitable<void> write_all(RelayClient::Conn& c, std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
  if (auto* t = std::get_if<TlsPipe>(&c.stream)) {
    co_await t->write(bytes, ec);
    co_return;
  }
  co_await asio::async_write(std::get<tcp::socket>(c.stream), asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Reads frames until one arrives (handshake use). Errors: the I/O, decoding
// or "closed during the handshake" error.
asio::awaitable<support::Result<Frame>> read_frame(RelayClient::Conn& c, FrameDecoder& dec) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    // The decoder is asked before the socket: the challenge may have come in the same read as the
    // upgrade answer, and waiting for more bytes would then stall the handshake.
    auto f = dec.next();
    if (!f) co_return std::unexpected(std::move(f).error());
    if (*f) co_return std::move(**f);
    boost::system::error_code ec;
    std::size_t n = co_await read_some(c, buf, ec);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return support::fail(HandshakeError::StreamEnded);
    if (ec) co_return support::fail(io_error(ec));
    dec.feed(std::span(buf.data(), n));
  }
}

// Reads the upgrade answer; bytes past its header block go to `dec`.
asio::awaitable<support::Status> read_upgrade_answer(RelayClient::Conn& c, FrameDecoder& dec) {
  std::string head;
  std::array<std::uint8_t, 1024> buf;
  for (;;) {
    // The whole text is searched each time, since the empty line may be split between two reads.
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // With the mark found at 100 in 120 bytes, the header is the first 100 bytes and the 16 from
      // 104 on already belong to the frame stream.
      std::string rest = head.substr(end + 4);
      head.resize(end);
      dec.feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
      break;
    }
    if (head.size() > kMaxHeaderBytes) co_return support::fail("upgrade answer header too long");
    boost::system::error_code ec;
    std::size_t n = co_await read_some(c, buf, ec);
    if (ec == asio::error::eof) co_return support::fail("relay server closed the connection before answering");
    if (ec) co_return support::fail(io_error(ec));
    head.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  auto line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  // Only the version and the code are compared; the words after them are free for the server to
  // choose.
  if (!status.starts_with("HTTP/1.1 101")) co_return support::fail(fmt::format("unexpected answer {:?}", status));
  // The answer must name our protocol; header names are case-insensitive.
  std::string lower = head;
  // The search text starts with a line break, so it matches at the start of a header line and not
  // inside a value. As the answer is lowered, kUpgradeProtocol must be lower case to match. The
  // lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower.find(fmt::format("\r\nupgrade: {}", kUpgradeProtocol)) == std::string::npos)
    co_return support::fail("the answer does not upgrade to the relay protocol");
  co_return support::Status{};
}

// Takes a frame the route handles itself; false for one the owner reads.
bool routed(DatagramRoute& route, const FrameOrView& f) {
  // Called for every frame that comes here, also for those that then go on to the owner.
  route.heard();
  if (const auto* v = std::get_if<DatagramsView>(&f)) {
    if (v->type != FrameType::RecvDatagrams) return false;
    route.deliver(*v);
    return true;
  }
  // The view was ruled out above, so the variant holds a Frame and the get cannot throw.
  if (const auto* g = std::get_if<frame::EndpointGone>(&std::get<Frame>(f))) {
    route.forget(g->peer);
    return true;
  }
  return false;
}

// Runs detached until the stream ends or fails, or nobody takes its frames. A clean end queues
// nothing and merely lets go of `tx`; a failure is queued as the last item. It holds its own share
// of the connection, so it ends by the socket being closed, not by the client being destroyed as
// such.
asio::awaitable<void> reader(std::shared_ptr<RelayClient::Conn> c, FrameDecoder dec,
                             support::async::Sender<support::Result<Frame>> tx, std::shared_ptr<DatagramRoute> route) {
  for (;;) {
    for (;;) {
      // Received datagrams are read in place and copied once, straight into
      // the buffer the receive queue takes.
      auto f = dec.next_view();
      // A decoding error is final: once the frame boundaries are lost, nothing after them can be
      // read reliably.
      if (!f) {
        support::Result<Frame> item = std::unexpected(std::move(f).error());
        (void)co_await tx.send(std::move(item));
        co_return;
      }
      // No complete frame is left, so more bytes are needed.
      if (!*f) break;
      // The route must be done with the view before the decoder is used again, as the view points
      // into its buffer. Without a route every frame goes to the owner.
      if (route && routed(*route, **f)) continue;
      support::Result<Frame> item = to_frame(std::move(**f));
      if (!co_await tx.send(std::move(item))) co_return;  // nobody reads any more
    }
    boost::system::error_code ec;
    // The socket reads straight into the decoder's buffer; the bytes count only after commit(n).
    auto room = dec.room(kReadSize);
    std::size_t n = co_await read_some(*c, room, ec);
    // A server that drops TCP without a close_notify counts as an ordinary end too, because the
    // frame lengths show whether anything was lost.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0)) {
      // Leftover bytes are the start of a frame that never finished: of a 100-byte frame cut after
      // 60, those 60 remain and Truncated is reported.
      if (dec.buffered() > 0) {
        support::Result<Frame> item = support::fail(FrameError::Truncated);
        (void)co_await tx.send(std::move(item));
      }
      co_return;
    }
    if (ec) {
      // An aborted read comes from this side closing the socket and is no failure to report.
      if (ec != asio::error::operation_aborted) {
        support::Result<Frame> item = support::fail(io_error(ec));
        (void)co_await tx.send(std::move(item));
      }
      co_return;
    }
    dec.commit(n);
  }
}

// The host of `url` as the resolver and the TLS name check take it: an
// IPv6 address without its brackets.
std::string bare_host(const RelayUrl& url) {
  std::string host(url.host());
  // For "[::1]" this takes 3 characters from position 1, giving "::1".
  if (url.host_kind() == RelayUrl::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  return host;
}

// The relay's "host:port" as a CONNECT request names it.
std::string authority(const RelayUrl& url) { return fmt::format("{}:{}", url.host(), url.port_or_default()); }

// Whether `dns` was ever given a resolver (gone or not).
bool names_a_resolver(const std::weak_ptr<dns::DnsResolver>& dns) {
  const std::weak_ptr<dns::DnsResolver> none;
  // expired() is true both for a pointer never set and for one whose object is gone. Comparing
  // ownership with an empty pointer tells them apart, since a pointer once set still refers to its
  // control block. A lost resolver is thus an error and not a silent change to the system's.
  return dns.owner_before(none) || none.owner_before(dns);
}

// The endpoint's resolver's answer for `host`. The lookup runs on the
// resolver's own executor and holds the resolver there: a relay thread that
// outlives the endpoint's event loop never owns the resolver, whose I/O
// objects belong to that loop. The answer comes back through a reply.
asio::awaitable<support::Result<std::vector<IpAddr>>> endpoint_lookup(const std::weak_ptr<dns::DnsResolver>& dns,
                                                                      const std::string& host) {
  auto [tx, rx] = support::async::oneshot<support::Result<std::vector<IpAddr>>>();
  {
    auto resolver = dns.lock();
    if (!resolver) co_return support::fail(support::Error("the endpoint's resolver is gone"));
    // Taken before the spawn, whose arguments move `resolver` away.
    auto ex = resolver->executor();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<dns::DnsResolver> r, std::string h,
           support::async::OneshotSender<support::Result<std::vector<IpAddr>>> reply) -> asio::awaitable<void> {
          // The resolver, the name and the reply are parameters and not captures: the coroutine
          // frame keeps its parameters, while captures would go with the temporary lambda at the
          // first suspension.
          auto found = co_await r->lookup_ipv4_ipv6_staggered(std::move(h));
          (void)reply.send(std::move(found));
        }(std::move(resolver), host, std::move(tx)),
        asio::detached);
  }
  // Fails if the reply is dropped unsent, for example when the lookup task is destroyed before it
  // finishes.
  auto answer = co_await rx.recv();
  if (!answer)
    co_return support::fail(
        support::Error(fmt::format("lookup of {} ended without an answer", host)).caused_by(std::move(answer).error()));
  co_return std::move(*answer);
}

// The addresses of `host` from the endpoint's resolver, or from the
// system's when there is none.
asio::awaitable<support::Result<std::vector<asio::ip::address>>> resolve_host(const std::string& host,
                                                                               const std::weak_ptr<dns::DnsResolver>& dns) {
  std::vector<asio::ip::address> out;
  if (names_a_resolver(dns)) {
    auto found = co_await endpoint_lookup(dns, host);
    if (!found) co_return std::unexpected(std::move(found).error());
    for (const auto& ip : *found) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(ip.to_string(), ec);
      // An address that does not parse is skipped; if none is left, connect_to() reports
      // NoAddress.
      if (!ec) out.push_back(a);
    }
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // The service is empty because only the addresses are used; connect_to() adds the port.
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  for (const auto& r : results) out.push_back(r.endpoint().address());
  co_return out;
}

// Serves both the relay and the proxy. An address literal skips the lookup and the sorting.
asio::awaitable<support::Result<tcp::socket>> connect_to(const RelayUrl& target, const std::function<bool()>& prefer_ipv6,
                                                         const std::weak_ptr<dns::DnsResolver>& dns) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> targets;
  std::uint16_t port = target.port_or_default();
  if (auto ip = target.host_ip()) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ip->to_string(), ec);
    if (ec) co_return std::unexpected(connect_error(ConnectError::NoAddress, io_error(ec)));
    targets.emplace_back(addr, port);
  } else {
    auto found = co_await resolve_host(std::string(target.host()), dns);
    if (!found) co_return std::unexpected(connect_error(ConnectError::Resolve, std::move(found).error()));
    for (const auto& a : *found) targets.emplace_back(a, port);
    // Asked anew at each dial, so a changed network counts at the next attempt. Without the
    // function, IPv4 goes first.
    bool v6_first = prefer_ipv6 && prefer_ipv6();
    // Moves the preferred family to the front and keeps the resolver's order within each family.
    // With IPv4 preferred, v6 a, v4 b, v6 c, v4 d becomes b, d, a, c.
    std::stable_sort(targets.begin(), targets.end(), [v6_first](const tcp::endpoint& x, const tcp::endpoint& y) {
      return (x.address().is_v6() == v6_first) && (y.address().is_v6() != v6_first);
    });
  }
  if (targets.empty()) co_return support::fail(ConnectError::NoAddress);
  tcp::socket sock(ex);
  boost::system::error_code ec;
  // Tries the targets one after the other until one connects; the error is that of the last
  // attempt.
  co_await asio::async_connect(sock, targets, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(connect_error(ConnectError::Tcp, io_error(ec)));
  // Must follow the connect: async_connect closes and reopens the socket for each target, which
  // would lose options set earlier.
  set_up_relay_socket(sock);
  co_return std::move(sock);
}

// Asks the proxy on `sock` for a tunnel to the relay. Errors: the I/O
// error, or the proxy's answer when it is not a 200.
asio::awaitable<support::Status> open_tunnel(tcp::socket& sock, const RelayUrl& relay) {
  // The request carries the relay's name, so a relay behind a proxy is looked up by the proxy and
  // not here.
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority(relay));
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return support::fail(io_error(ec));
  // Read byte by byte: nothing past the answer's empty line may be taken,
  // it belongs to the relay.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > kMaxHeaderBytes) co_return support::fail("the proxy's answer header is too long");
    co_await asio::async_read(sock, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(io_error(ec));
    head.push_back(c);
  }
  std::string status = head.substr(0, head.find("\r\n"));
  if (!(status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200")))
    co_return support::fail(fmt::format("the proxy answered {:?}", status));
  co_return support::Status{};
}

// Either way the returned socket is one on which the next byte comes from the relay, so connect()
// need not know about the proxy.
asio::awaitable<support::Result<tcp::socket>> dial_tcp(const ClientBuilder& b) {
  if (!b.proxy_url) co_return co_await connect_to(b.url, b.prefer_ipv6, b.dns);
  auto proxy = RelayUrl::parse(*b.proxy_url);
  if (!proxy) co_return std::unexpected(connect_error(ConnectError::Proxy, std::move(proxy.error())));
  // The proxy itself is spoken to in plain text only; TLS to the relay runs inside the tunnel.
  if (proxy->scheme() != "http")
    co_return std::unexpected(connect_error(ConnectError::Proxy, support::Error("the proxy URL is not http")));
  // Failing to reach the proxy keeps the codes Resolve, NoAddress or Tcp; Proxy stands for a bad
  // proxy URL or a failed tunnel.
  QIV_CO_TRY(auto sock, co_await connect_to(*proxy, b.prefer_ipv6, b.dns));
  if (auto st = co_await open_tunnel(sock, b.url); !st)
    co_return std::unexpected(connect_error(ConnectError::Proxy, std::move(st).error()));
  co_return std::move(sock);
}

bool wants_tls(const RelayUrl& url) { return url.scheme() == "https" || url.scheme() == "wss"; }

}  // namespace

RelayClient::RelayClient(std::shared_ptr<Conn> conn, support::async::Receiver<support::Result<Frame>> frames)
    : conn_(std::move(conn)), frames_(std::move(frames)) {}
RelayClient::RelayClient(RelayClient&&) noexcept = default;
// The old connection must be closed explicitly: its reader holds a share of it and would otherwise
// keep the socket open and go on reading.
RelayClient& RelayClient::operator=(RelayClient&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->close();
    conn_ = std::move(o.conn_);
    frames_ = std::move(o.frames_);
  }
  return *this;
}
RelayClient::~RelayClient() {
  // Ends the reader task at its pending read.
  if (conn_) conn_->close();
}

// Must not be called on a moved-from client, which has no connection. Gives no value once the
// socket is closed; behind a proxy it is the local address towards the proxy.
std::optional<SocketAddr> RelayClient::local_addr() const {
  boost::system::error_code ec;
  auto ep = conn_->socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_addr(ep);
}

// Goes through dial, TLS, upgrade and login in that order and wraps each failure in the code of
// its step. It sets no time limit, so the caller has to bound it. On an early return nothing else
// holds the connection yet, and the socket closes with it.
asio::awaitable<support::Result<RelayClient>> RelayClient::connect(ClientBuilder b) {
  // A token that fails the check is reported before any connection is made.
  if (b.access_token) {
    if (auto ok = check_relay_access_token(*b.access_token); !ok)
      co_return std::unexpected(connect_error(ConnectError::Handshake, std::move(ok).error()));
  }
  QIV_CO_TRY(auto sock, co_await dial_tcp(b));
  std::shared_ptr<Conn> conn;
  if (wants_tls(b.url)) {
    // Static, so that its cache keeps one context for the life of the process and clients without
    // a configuration of their own do not parse the system's roots again.
    static const auto system_roots_only = std::make_shared<const RelayTlsConfig>();
    auto ctx = (b.tls ? b.tls : system_roots_only)->client_context();
    if (!ctx) co_return std::unexpected(connect_error(ConnectError::Tls, std::move(ctx.error())));
    conn = std::make_shared<Conn>(std::move(sock), std::move(*ctx));
    auto& tls = std::get<TlsPipe>(conn->stream);
    // Must come before the handshake, which checks the certificate against this host.
    tls.expect_server(bare_host(b.url), b.url.host_kind() == RelayUrl::HostKind::Domain);
    boost::system::error_code ec;
    co_await tls.handshake(TlsPipe::Role::Client, ec);
    if (ec) co_return std::unexpected(connect_error(ConnectError::Tls, io_error(ec)));
  } else {
    conn = std::make_shared<Conn>(std::move(sock));
  }

  std::string host_header(b.url.host());
  // The port appears only if the URL names one, unlike in the CONNECT request, which needs it in
  // every case.
  if (b.url.port()) host_header += fmt::format(":{}", *b.url.port());
  std::string request = fmt::format(
      "GET /relay HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", host_header, kUpgradeProtocol);
  boost::system::error_code ec;
  co_await write_all(*conn, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), ec);
  if (ec) co_return std::unexpected(connect_error(ConnectError::Upgrade, io_error(ec)));
  FrameDecoder dec;
  if (auto st = co_await read_upgrade_answer(*conn, dec); !st)
    co_return std::unexpected(connect_error(ConnectError::Upgrade, std::move(st).error()));

  auto handshake_error = [](support::Error e) { return std::unexpected(connect_error(ConnectError::Handshake, std::move(e))); };
  // The server speaks first: its challenge has to arrive before there is anything to sign.
  auto challenge = co_await read_frame(*conn, dec);
  if (!challenge) co_return handshake_error(std::move(challenge).error());
  const auto* ch = std::get_if<frame::ServerChallenge>(&*challenge);
  if (!ch) co_return handshake_error(support::Error(make_error_code(HandshakeError::UnexpectedFrame)));
  // Signed for the relay this client dialed, so that another relay cannot
  // use the answer to log in as this endpoint.
  frame::ClientAuth auth{b.secret_key.public_key(), b.secret_key.sign(auth_message(relay_name(b.url), ch->challenge)),
                         b.access_token};
  std::vector<std::uint8_t> out;
  encode(auth, out);
  co_await write_all(*conn, out, ec);
  if (ec) co_return handshake_error(io_error(ec));
  auto answer = co_await read_frame(*conn, dec);
  if (!answer) co_return handshake_error(std::move(answer).error());
  // The server's reason becomes the cause under AuthDenied, where auth_denied_reason() finds it.
  if (const auto* denied = std::get_if<frame::ServerAuthDenied>(&*answer)) {
    QIV_DEBUG(kTarget, "relay {} refused authentication: {}", b.url, denied->reason);
    co_return handshake_error(
        support::Error(make_error_code(HandshakeError::AuthDenied)).caused_by(support::Error(denied->reason)));
  }
  if (!std::holds_alternative<frame::ServerAuthOk>(*answer))
    co_return handshake_error(support::Error(make_error_code(HandshakeError::UnexpectedFrame)));

  auto frame_q_pair = support::async::channel<support::Result<Frame>>(kFrameQueue);
  auto tx = std::move(frame_q_pair.first);
  auto rx = std::move(frame_q_pair.second);
  auto ex = co_await asio::this_coro::executor;
  // Spawned only now, because the handshake read from the same stream and two readers would take
  // each other's bytes. The decoder moves along, as it may already hold frames that arrived with
  // the login answer. The reader runs on the executor of this coroutine; use the sink there too,
  // since Conn is not locked.
  asio::co_spawn(ex, reader(conn, std::move(dec), std::move(tx), std::move(b.route)), asio::detached);
  co_return RelayClient(std::move(conn), std::move(rx));
}

// Encodes all frames into one buffer, so that they leave together in a single write.
asio::awaitable<support::Status> RelayClient::Sink::send(std::vector<Frame> frames) const {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) encode(f, out);
  co_return co_await write(out);
}

// Writes must not overlap: on a plain socket, two at once could mix their bytes in the middle of a
// frame.
asio::awaitable<support::Status> RelayClient::Sink::write(std::span<const std::uint8_t> bytes) const {
  boost::system::error_code ec;
  ++conn_->writes_in_flight;
  co_await write_all(*conn_, bytes, ec);
  --conn_->writes_in_flight;
  // Cancelling the timer is the signal: it wakes a close() waiting on it, also when the write
  // failed.
  conn_->write_ended.cancel();
  if (ec) co_return support::fail(io_error(ec));
  co_return support::Status{};
}

// Sends the pieces in order as if they were joined, on a plain socket without copying them. The
// list and the bytes it points to must stay valid until the write ends.
asio::awaitable<support::Status> RelayClient::Sink::write(std::span<const std::span<const std::uint8_t>> pieces) const {
  boost::system::error_code ec;
  ++conn_->writes_in_flight;
  if (auto* t = std::get_if<TlsPipe>(&conn_->stream)) {
    co_await t->write(pieces, ec);
  } else {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (const auto& p : pieces) bufs.emplace_back(p.data(), p.size());
    co_await asio::async_write(std::get<tcp::socket>(conn_->stream), bufs, asio::redirect_error(asio::use_awaitable, ec));
  }
  --conn_->writes_in_flight;
  conn_->write_ended.cancel();
  if (ec) co_return support::fail(io_error(ec));
  co_return support::Status{};
}

// Never waits: a batch without a share or without room in the queue is dropped, so that a slow
// receiver cannot hold up the reader. The sender counts as seen even if its batch is dropped. The
// lock covers only the list of peers and is released before the copy.
void DatagramRoute::deliver(const DatagramsView& batch) {
  {
    std::lock_guard lock(mutex_);
    // A run of batches from one peer skips the bookkeeping, as that peer is already the newest
    // entry.
    if (!last_src_ || *last_src_ != batch.peer) {
      last_src_ = batch.peer;
      note(batch.peer);
    }
  }
  std::optional<ReceivedShares::Place> share;
  if (shares_) {
    share = shares_->take(batch.peer);
    if (!share) return;
  }
  Datagrams d{buffers_ ? buffers_->take() : std::vector<std::uint8_t>(), batch.segment_size, batch.ecn};
  // The view ends with the decoder's next use, so the bytes are copied, into a pooled buffer whose
  // capacity usually spares an allocation.
  d.contents.assign(batch.contents.begin(), batch.contents.end());
  auto st = to_.try_send(RelayRecvDatagram{url_, batch.peer, std::move(d), std::move(share)});
  if (!st) QIV_WARN(kTarget, "Dropping received relay packet: {}", st.error().to_string());
}

// The caller must hold the mutex. `order_` lists peers from the longest unheard to the newest, and
// `seen_` maps each to its place there; splice moves an entry to the end without invalidating that
// place.
void DatagramRoute::note(const EndpointId& peer) {
  if (auto it = seen_.find(peer); it != seen_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  // With room for 2, hearing A, B, A, C drops B, since A was moved behind it. The empty check
  // covers a limit of 0, where there is no front to drop.
  if (seen_.size() >= max_peers_ && !order_.empty()) {
    // The map entry goes first, because the key passed here is the list's front element itself.
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.emplace(peer, order_.insert(order_.end(), peer));
}

void DatagramRoute::forget(const EndpointId& peer) {
  std::lock_guard lock(mutex_);
  if (auto it = seen_.find(peer); it != seen_.end()) {
    order_.erase(it->second);
    seen_.erase(it);
  }
  // Otherwise the shortcut in deliver() would take the peer's next batch for a repeat, and the
  // peer would not be noted again.
  if (last_src_ == peer) last_src_.reset();
}

// True if the peer has sent something here since it was last reported gone and has not been pushed
// out by newer peers.
bool DatagramRoute::has_seen(const EndpointId& peer) const {
  std::lock_guard lock(mutex_);
  return seen_.contains(peer);
}

std::size_t DatagramRoute::peers_seen() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

asio::awaitable<support::Status> RelayClient::Sink::close() const {
  // A second call reports success at once, even if the first is still waiting.
  if (conn_->send_closed) co_return support::Status{};
  conn_->send_closed = true;
  boost::system::error_code ec;
  // A TLS close_notify may not be written beside a write still under way:
  // it waits for that write to end (the owner bounds the close; a write
  // that cannot end fails once the connection is dropped).
  auto* tls = std::get_if<TlsPipe>(&conn_->stream);
  // Checked again after each wake-up, since another write may have begun or still be running.
  while (tls && conn_->writes_in_flight > 0) {
    // The timer never expires by itself; only the cancel at the end of a write wakes this wait, so
    // its error is expected and ignored.
    conn_->write_ended.expires_at(asio::steady_timer::time_point::max());
    co_await conn_->write_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (tls) {
    co_await tls->shutdown(ec);
    // A server that has already gone cannot answer the close_notify, which is a normal way to end.
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) co_return support::fail(io_error(ec));
    ec.clear();
  }
  // Closes the sending side only: the reader can still take what the server sends until it closes
  // too.
  conn_->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return support::fail(io_error(ec));
  co_return support::Status{};
}

}  // namespace varrow::socket::transports::relay
