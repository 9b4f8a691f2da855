// A UDP forwarder for tests that slows one network path down: datagrams
// sent to its front address on loopback (127.0.0.1 or ::1, the family of
// the upstream address) go on to `upstream` from a socket
// of its own, and the answers come back the same way, each direction held
// back by the delay currently set. The upstream side sees the forwarder's
// back socket as the sender.
//
// Threading: the forwarder runs on the executor it is given, ideally a
// thread of its own so that its hops add no queueing to the paths under
// test; `set_delay` may be called from any thread, `close` on that executor.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace varrow::socket::testing {

class DelayForwarder {
 public:
  using udp = boost::asio::ip::udp;

  DelayForwarder(boost::asio::any_io_executor ex, udp::endpoint upstream)
      : s_(std::make_shared<State>(ex, upstream)) {
    receive_front(s_);
    receive_back(s_);
  }
  DelayForwarder(const DelayForwarder&) = delete;
  DelayForwarder& operator=(const DelayForwarder&) = delete;
  ~DelayForwarder() { close(); }

  udp::endpoint front() const { return s_->front.local_endpoint(); }
  udp::endpoint back() const { return s_->back.local_endpoint(); }
  // Each direction waits this long; the round trip grows by twice as much.
  void set_delay(std::chrono::milliseconds one_way) { s_->delay_ms = one_way.count(); }
  void close() {
    boost::system::error_code ec;
    s_->front.close(ec);
    s_->back.close(ec);
  }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, udp::endpoint up)
        : front(ex, udp::endpoint(loopback_like(up), 0)),
          back(ex, udp::endpoint(loopback_like(up), 0)),
          upstream(up) {}
    static boost::asio::ip::address loopback_like(const udp::endpoint& e) {
      if (e.address().is_v6()) return boost::asio::ip::address_v6::loopback();
      return boost::asio::ip::address_v4::loopback();
    }
    udp::socket front, back;
    udp::endpoint upstream;
    std::optional<udp::endpoint> client;
    std::atomic<std::int64_t> delay_ms{0};
    std::array<std::uint8_t, 65536> front_buf{}, back_buf{};
    udp::endpoint front_from, back_from;
  };

  static void send_later(const std::shared_ptr<State>& s, udp::socket& out, udp::endpoint to,
                         std::vector<std::uint8_t> data) {
    boost::system::error_code ec;
    const std::chrono::milliseconds delay(s->delay_ms.load());
    if (delay.count() == 0) {
      out.send_to(boost::asio::buffer(data), to, 0, ec);
      return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(out.get_executor(), delay);
    auto payload = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
    timer->async_wait([s, timer, payload, &out, to](const boost::system::error_code& e) {
      if (e || !out.is_open()) return;
      boost::system::error_code ignored;
      out.send_to(boost::asio::buffer(*payload), to, 0, ignored);
    });
  }

  static void receive_front(const std::shared_ptr<State>& s) {
    s->front.async_receive_from(
        boost::asio::buffer(s->front_buf), s->front_from,
        [s](const boost::system::error_code& e, std::size_t n) {
          if (e == boost::asio::error::operation_aborted || !s->front.is_open()) return;
          if (!e) {
            s->client = s->front_from;
            send_later(s, s->back, s->upstream,
                       std::vector<std::uint8_t>(s->front_buf.begin(), s->front_buf.begin() + n));
          }
          receive_front(s);
        });
  }

  static void receive_back(const std::shared_ptr<State>& s) {
    s->back.async_receive_from(
        boost::asio::buffer(s->back_buf), s->back_from,
        [s](const boost::system::error_code& e, std::size_t n) {
          if (e == boost::asio::error::operation_aborted || !s->back.is_open()) return;
          if (!e && s->client && s->back_from == s->upstream) {
            send_later(s, s->front, *s->client,
                       std::vector<std::uint8_t>(s->back_buf.begin(), s->back_buf.begin() + n));
          }
          receive_back(s);
        });
  }

  std::shared_ptr<State> s_;
};

}  // namespace varrow::socket::testing
