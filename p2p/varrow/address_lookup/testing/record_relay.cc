#include "varrow/address_lookup/testing/record_relay.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/encoding.h"

namespace varrow::address_lookup::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kPrefix = "/pkarr/";
constexpr std::size_t kHeadLimit = 8 * 1024;

std::string_view reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

struct RecordRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  Mode mode = Mode::Serve;
  std::vector<Put> puts;
  std::size_t gets = 0;
  std::map<PublicKey, std::vector<std::uint8_t>> records;
  std::vector<std::shared_ptr<tcp::socket>> held;  // hung requests

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    asio::streambuf buf(kHeadLimit);
    boost::system::error_code ec;
    std::size_t head_len = co_await asio::async_read_until(
        *socket, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head_len);
    buf.consume(head_len);
    std::istringstream lines(head);
    std::string method, target, version;
    lines >> method >> target >> version;
    std::optional<std::size_t> length;
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto name = support::ascii_lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      if (name == "content-length") {
        std::size_t n = 0;
        auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (err == std::errc() && end == value.data() + value.size()) length = n;
      }
    }
    std::vector<std::uint8_t> body;
    unsigned status = 0;
    if (method == "PUT") {
      if (!length) {
        status = 411;
      } else if (*length > kMaxRelayPayload) {
        status = 413;
      } else {
        body.resize(*length);
        std::size_t have = std::min(buf.size(), *length);
        asio::buffer_copy(asio::buffer(body), buf.data(), have);
        buf.consume(have);
        if (have < *length) {
          co_await asio::async_read(*socket, asio::buffer(body.data() + have, *length - have),
                                    asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      }
    }
    Mode mode_now;
    {
      std::lock_guard lock(mutex);
      mode_now = mode;
      if (mode_now == Mode::Hang) {
        held.push_back(socket);
        if (method == "PUT") puts.push_back(Put{std::chrono::steady_clock::now(), target, 0, body});
        co_return;
      }
    }
    std::vector<std::uint8_t> answer;
    std::optional<PublicKey> key;
    if (target.starts_with(kPrefix)) {
      auto bytes = support::base32_decode(std::string_view(target).substr(kPrefix.size()),
                                          support::Base32::ZBase32);
      if (bytes && bytes->size() == 32) {
        if (auto k = PublicKey::from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32)))
          key = *k;
      }
    }
    if (status == 0) {
      std::lock_guard lock(mutex);
      if (!key) {
        status = 404;
      } else if (method == "GET") {
        ++gets;
        auto it = records.find(*key);
        status = it == records.end() ? 404 : 200;
        if (it != records.end()) answer = it->second;
      } else if (method == "PUT") {
        if (mode_now == Mode::FailPuts) {
          status = 500;
        } else if (auto packet = SignedPacket::from_relay_payload(*key, body); !packet) {
          status = 400;
        } else {
          auto it = records.find(*key);
          std::optional<SignedPacket> stored;
          if (it != records.end()) {
            if (auto old = SignedPacket::from_relay_payload(*key, it->second))
              stored = std::move(*old);
          }
          if (stored && stored->timestamp_us() > packet->timestamp_us()) {
            status = 409;
          } else {
            records[*key] = body;
            status = 200;
          }
        }
      } else {
        status = 405;
      }
    }
    if (method == "PUT") {
      std::lock_guard lock(mutex);
      puts.push_back(Put{std::chrono::steady_clock::now(), target, status, body});
    }
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                    reason(status), answer.size());
    out.append(support::as_text(answer));
    co_await asio::async_write(*socket, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(tcp::socket::shutdown_both, ec);
  }
};

RecordRelay::RecordRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RecordRelay> RecordRelay::start() {
  auto impl = std::make_unique<Impl>();
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol());
  impl->acceptor.bind(at);
  impl->acceptor.listen();
  auto* raw = impl.get();
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RecordRelay>(new RecordRelay(std::move(impl)));
}

RecordRelay::~RecordRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

RelayUrl RecordRelay::url() const {
  return RelayUrl::parse(
             fmt::format("http://127.0.0.1:{}/pkarr", impl_->acceptor.local_endpoint().port()))
      .value();
}

void RecordRelay::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

std::vector<RecordRelay::Put> RecordRelay::puts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->puts;
}

std::size_t RecordRelay::gets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->gets;
}

std::optional<SignedPacket> RecordRelay::record(const PublicKey& key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->records.find(key);
  if (it == impl_->records.end()) return std::nullopt;
  auto packet = SignedPacket::from_relay_payload(key, it->second);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

void RecordRelay::store_unchecked(const PublicKey& key, std::vector<std::uint8_t> payload) {
  std::lock_guard lock(impl_->mutex);
  impl_->records[key] = std::move(payload);
}

}  // namespace varrow::address_lookup::testing
