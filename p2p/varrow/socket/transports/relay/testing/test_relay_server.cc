#include "varrow/socket/transports/relay/testing/test_relay_server.h"

#include <algorithm>
#include <array>
#include <future>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include "support/crypto/ed25519.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/socket/transports/relay/testing/access_check.h"
#include "varrow/socket/transports/relay/testing/http_answers.h"
#include "varrow/socket/transports/relay/tls_pipe.h"

namespace varrow::socket::transports::relay::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How many bytes of datagrams may wait for one client's writer.
constexpr std::size_t kMaxQueued = 4 << 20;
// Past this much waiting, the bound is shared out: a source holding more
// than its part of it (this over the sources with bytes waiting) is
// dropped, so the rest, up to kMaxQueued, stays free for the light sources:
// one that floods a client cannot take the room of another that sends a
// little.
constexpr std::size_t kFairFrom = kMaxQueued / 2;
// How many bytes one connection's turn on the event loop reads and passes
// on before the other connections get theirs: the engine of a TLS
// connection hands out what it holds without waiting, so a busy one would
// otherwise run through all of it while a light one waits.
constexpr std::size_t kReadTurn = 64 * 1024;

struct Session {
  explicit Session(tcp::socket s) : wake(s.get_executor()), deadline(s.get_executor()), stream(std::move(s)) {}
  Session(tcp::socket s, asio::ssl::context& ctx)
      : wake(s.get_executor()), deadline(s.get_executor()), stream(std::in_place_type<TlsPipe>, std::move(s), ctx) {}
  tcp::socket& sock() {
    if (auto* t = std::get_if<TlsPipe>(&stream)) return t->next_layer();
    return std::get<tcp::socket>(stream);
  }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> b, boost::system::error_code& ec) {
    if (auto* t = std::get_if<TlsPipe>(&stream)) co_return co_await t->read_some(b, ec);
    co_return co_await std::get<tcp::socket>(stream).async_read_some(asio::buffer(b.data(), b.size()),
                                                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(std::span<const std::uint8_t> b, boost::system::error_code& ec) {
    if (auto* t = std::get_if<TlsPipe>(&stream)) {
      co_await t->write(b, ec);
      co_return;
    }
    co_await asio::async_write(std::get<tcp::socket>(stream), asio::buffer(b.data(), b.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // Bytes waiting for the writer, frames back to back: one write takes
  // all of them, so a busy client costs a system call per batch rather
  // than per frame.
  std::vector<std::uint8_t> out;
  // The bytes of datagrams in `out` from each source; only sources with
  // bytes there, so it is bounded by `out` itself.
  std::unordered_map<EndpointId, std::size_t> queued_from;
  asio::steady_timer wake;
  asio::steady_timer deadline;  // of the current step before the login
  bool closed = false;
  std::size_t read_this_turn = 0;  // bytes read since it last let others go first
  std::optional<EndpointId> id;
  std::set<EndpointId> sent_to;  // endpoints it sent datagrams to
  std::variant<tcp::socket, TlsPipe> stream;

  // The writer waits only while nothing is queued: ringing it once, when
  // bytes first arrive, is enough.
  void wake_writer(bool was_empty) {
    if (was_empty) wake.cancel();
  }
  void push(const Frame& f) {
    const bool was_empty = out.empty();
    // A client that reads nothing while it keeps asking (pings) is cut off
    // rather than answered into ever more memory.
    if (out.size() > 2 * kMaxQueued) return close();
    encode(f, out);
    wake_writer(was_empty);
  }
  // Passes datagrams on as they arrived, from `from`; dropped when too much
  // waits for this client already, as a relay drops for a slow reader, or
  // when `from` holds more than its share of it.
  void push_datagrams(const EndpointId& from, const DatagramsView& d) {
    if (out.size() > kMaxQueued) return;
    auto held = queued_from.find(from);
    if (out.size() > kFairFrom && held != queued_from.end() && held->second > kFairFrom / queued_from.size()) return;
    const bool was_empty = out.empty();
    const std::size_t before = out.size();
    encode_datagrams(FrameType::RecvDatagrams, from, d.contents, d.segment_size, d.ecn, out);
    if (held == queued_from.end()) held = queued_from.emplace(from, 0).first;
    held->second += out.size() - before;
    wake_writer(was_empty);
  }
  // The writer takes everything waiting: the shares start again.
  void take_out(std::vector<std::uint8_t>& into) {
    std::swap(into, out);
    queued_from.clear();
  }
  void push_text(const std::string& text) {
    const bool was_empty = out.empty();
    out.insert(out.end(), text.begin(), text.end());
    wake_writer(was_empty);
  }
  void close() {
    closed = true;
    boost::system::error_code ec;
    sock().close(ec);
    wake.cancel();
    deadline.cancel();
  }
};

}  // namespace

struct TestRelayServer::Impl : std::enable_shared_from_this<TestRelayServer::Impl> {
  Impl() : acceptor(ioc) {}
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::map<EndpointId, std::shared_ptr<Session>> clients;
  std::set<std::shared_ptr<Session>> sessions;
  Options options;
  std::vector<std::string> names;  // relay names logins may be signed for
  TestRelayServer* owner = nullptr;
  bool reading = true;
  asio::steady_timer* reading_gate = nullptr;
  mutable std::mutex mutex;  // guards `clients` for readers on other threads

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++owner->accepted_;
      // Frames are latency-bound: Nagle's wait for an ACK before sending a
      // small frame would hold each batch back for a delayed-ACK period,
      // and a deep send buffer would delay every one (see client.h).
      set_up_relay_socket(sock);
      auto s = tls ? std::make_shared<Session>(std::move(sock), *tls) : std::make_shared<Session>(std::move(sock));
      sessions.insert(s);
      asio::co_spawn(ioc, start(s), asio::detached);
    }
  }

  // Closes the session when a step before its login overruns its limit;
  // each step re-arms the deadline, the login ends the watch.
  asio::awaitable<void> watch_login(std::shared_ptr<Session> s) {
    for (;;) {
      boost::system::error_code ec;
      co_await s->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed || s->id) co_return;
      if (ec == asio::error::operation_aborted) continue;
      ++owner->timed_out_;
      co_return remove(s);
    }
  }

  asio::awaitable<void> start(std::shared_ptr<Session> s) {
    s->deadline.expires_after(tls ? options.tls_limit : options.head_limit);
    asio::co_spawn(ioc, watch_login(s), asio::detached);
    if (auto* t = std::get_if<TlsPipe>(&s->stream)) {
      boost::system::error_code ec;
      co_await t->handshake(TlsPipe::Role::Server, ec);
      if (ec) co_return remove(s);
      s->deadline.expires_after(options.head_limit);
    }
    asio::co_spawn(ioc, writer(s), asio::detached);
    co_await serve(s);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> s) {
    std::vector<std::uint8_t> bytes;
    while (!s->closed) {
      if (s->out.empty()) {
        s->wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      bytes.clear();
      s->take_out(bytes);
      boost::system::error_code ec;
      co_await s->write(bytes, ec);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> wait_reading() {
    while (!reading) {
      asio::steady_timer t(ioc, std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // The next frame; none when the stream ended or was malformed. A
  // datagrams frame is a view that holds until the next call.
  asio::awaitable<std::optional<FrameOrView>> read_frame(Session& s, FrameDecoder& dec) {
    for (;;) {
      auto f = dec.next_view();
      if (!f) co_return std::nullopt;
      if (*f) co_return std::move(**f);
      co_await wait_reading();
      if (s.read_this_turn >= kReadTurn) {
        s.read_this_turn = 0;
        co_await asio::post(ioc, asio::use_awaitable);
      }
      boost::system::error_code ec;
      // Read straight into the decoder: what a busy client sent since the
      // last read, several full frames, at most a turn's worth.
      auto room = dec.room(kFrameHeaderLen + 35 + kMaxDatagramContents);
      std::size_t n = co_await s.read_some(room.first(std::min(room.size(), kReadTurn)), ec);
      if (ec || n == 0) co_return std::nullopt;
      s.read_this_turn += n;
      dec.commit(n);
    }
  }

  void remove(const std::shared_ptr<Session>& s) {
    s->close();
    sessions.erase(s);
    if (!s->id) return;
    {
      std::lock_guard lock(mutex);
      auto it = clients.find(*s->id);
      if (it == clients.end() || it->second != s) return;
      clients.erase(it);
    }
    for (auto& [id, other] : clients)
      if (other->sent_to.erase(*s->id)) other->push(frame::EndpointGone{*s->id});
  }

  // Whether the signature proves the key for this challenge and one of this
  // relay's names.
  bool signed_for_us(const frame::ClientAuth& auth, const Challenge& challenge) const {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return auth.key.verify(auth_message(name, challenge), auth.signature);
    });
  }

  // Lets a last answer go out before the connection ends.
  asio::awaitable<void> linger() {
    asio::steady_timer t(ioc, std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    // The upgrade request.
    std::string head;
    std::array<std::uint8_t, 1024> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 8192) co_return remove(s);
      boost::system::error_code ec;
      std::size_t n = co_await s->read_some(buf, ec);
      if (ec) co_return remove(s);
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    FrameDecoder dec;
    auto end = head.find("\r\n\r\n");
    std::string rest = head.substr(end + 4);
    dec.feed(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.starts_with("get ") || lower.find(fmt::format("\r\nupgrade: {}", kUpgradeProtocol)) == std::string::npos) {
      s->push_text(plain_answer(head.substr(0, end)));
      co_await linger();
      co_return remove(s);
    }
    std::string yes = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                  kUpgradeProtocol);
    s->push_text(yes);
    Challenge challenge;
    support::random_bytes(challenge);
    s->push(frame::ServerChallenge{challenge});
    s->deadline.expires_after(options.login_limit);

    auto auth_view = co_await read_frame(*s, dec);
    std::optional<Frame> auth_frame;
    if (auth_view) auth_frame = to_frame(std::move(*auth_view));
    const frame::ClientAuth* auth = auth_frame ? std::get_if<frame::ClientAuth>(&*auth_frame) : nullptr;
    if (!auth) co_return remove(s);
    std::optional<std::string> refusal;
    if (!signed_for_us(*auth, challenge)) {
      refusal = "the challenge signature does not verify";
    } else if (options.admit) {
      refusal = options.admit(auth->key, auth->token);
    }
    if (!refusal && options.access) {
      refusal = co_await ask_access(*options.access, auth->key, auth->token);
    }
    if (refusal) {
      ++owner->refused_;
      s->push(frame::ServerAuthDenied{*refusal});
      co_await linger();
      co_return remove(s);
    }
    s->push(frame::ServerAuthOk{});
    s->id = auth->key;
    s->deadline.cancel();
    {
      std::lock_guard lock(mutex);
      if (auto old = clients.find(auth->key); old != clients.end()) old->second->close();
      clients[auth->key] = s;
    }

    for (;;) {
      auto f = co_await read_frame(*s, dec);
      if (!f && !s->closed && owner->hold_on_close_) co_return;  // left open until the server ends
      if (!f || s->closed) co_return remove(s);
      // Datagrams go on straight from the read buffer: one copy into the
      // destination's queue, checked as every frame is.
      if (auto* d = std::get_if<DatagramsView>(&*f)) {
        if (d->type != FrameType::SendDatagrams) continue;
        auto it = clients.find(d->peer);
        if (it == clients.end()) continue;
        // Only destinations that are here can leave; past the bound a new
        // one is not told of.
        if (s->sent_to.size() < options.max_destinations) s->sent_to.insert(d->peer);
        it->second->push_datagrams(*s->id, *d);
        continue;
      }
      if (auto* p = std::get_if<frame::Ping>(&std::get<Frame>(*f))) {
        ++owner->pings_;
        if (owner->answer_pings_) s->push(frame::Pong{p->data});
      }
    }
  }

  template <class F>
  auto on_server(F f) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    asio::post(ioc, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return fut.get();
  }
};


TestRelayServer::TestRelayServer() : TestRelayServer(Options()) {}

TestRelayServer::TestRelayServer(Options o) : impl_(std::make_shared<Impl>()) {
  std::optional<IssuedCertificate> certificate = o.certificate;
  if (!certificate && o.tls) {
    TestCa ca;
    certificate = ca.issue();
    ca_pem_ = ca.cert_pem();
  }
  if (certificate) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificate->cert_pem));
    impl_->tls->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
  }
  impl_->options = std::move(o);
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  std::string host = impl_->options.address;
  if (ep.address().is_v6()) host = "[" + host + "]";
  url_ = *RelayUrl::parse(fmt::format("{}://{}:{}/", certificate ? "https" : "http", host, port_));
  impl_->names = impl_->options.names;
  if (impl_->names.empty()) impl_->names.push_back(relay_name(*url_));
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->ioc.run(); });
}

TestRelayServer::~TestRelayServer() {
  impl_->on_server([this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& s : impl_->sessions) s->close();
  });
  impl_->ioc.stop();
  thread_.join();
}

void TestRelayServer::drop_all() {
  impl_->on_server([this] {
    auto all = impl_->sessions;
    for (auto& s : all) s->close();
  });
}

void TestRelayServer::set_reading(bool yes) {
  impl_->on_server([this, yes] { impl_->reading = yes; });
}

bool TestRelayServer::send_to(const EndpointId& to, const Frame& f) {
  return impl_->on_server([&] {
    auto it = impl_->clients.find(to);
    if (it == impl_->clients.end()) return false;
    it->second->push(f);
    return true;
  });
}

std::size_t TestRelayServer::clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clients.size();
}

std::size_t TestRelayServer::open_connections() const {
  return impl_->on_server([&] { return impl_->sessions.size(); });
}

std::size_t TestRelayServer::destinations_of(const EndpointId& id) const {
  return impl_->on_server([&]() -> std::size_t {
    auto it = impl_->clients.find(id);
    return it == impl_->clients.end() ? 0 : it->second->sent_to.size();
  });
}

bool TestRelayServer::is_connected(const EndpointId& id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clients.contains(id);
}

}  // namespace varrow::socket::transports::relay::testing
