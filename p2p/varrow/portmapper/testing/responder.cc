/*
 * Answers NAT-PMP and PCP requests arriving on one UDP socket. A single coroutine receives a
 * datagram, tells the protocols apart by the first byte (0 for NAT-PMP, PCP's version otherwise),
 * builds the reply in `out`, reports the grant, and sends. Anything it doesn't recognise or is
 * told not to answer leaves `out` empty and gets no reply. It keeps no table of mappings: each
 * request is granted on its own.
 */
#include "varrow/portmapper/testing/responder.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varrow/portmapper/pcp.h"

namespace varrow::portmapper::testing {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Takes a wider value than it writes and keeps the low 16 bits.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

asio::awaitable<void> serve(std::shared_ptr<udp::socket> s, std::shared_ptr<const ResponderOptions> o) {
  std::array<std::uint8_t, 1100> buf;
  const std::uint32_t epoch = 1;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await s->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled or closed socket ends the loop; other receive errors only drop that round.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec || !from.address().is_v4()) continue;
    std::vector<std::uint8_t> out;
    if (n >= 2 && buf[0] == 0 && o->answer_nat_pmp) {
      if (buf[1] == 0 && n == 2) {
        out.assign(12, 0);
        out[1] = 128;
        put32(&out[4], epoch);
        auto ip = o->external_ip.to_bytes();
        std::copy(ip.begin(), ip.end(), out.begin() + 8);
      } else if (buf[1] == 1 && n == 12) {
        Grant g{from.address().to_v4(), static_cast<std::uint16_t>(buf[4] << 8 | buf[5]), 0, 0, false};
        g.external_port = static_cast<std::uint16_t>(buf[6] << 8 | buf[7]);
        // A request without a suggested port gets its internal port, so 4000 maps to 4000.
        if (g.external_port == 0) g.external_port = g.internal_port;
        g.lifetime = std::uint32_t{buf[8]} << 24 | std::uint32_t{buf[9]} << 16 | std::uint32_t{buf[10]} << 8 | buf[11];
        out.assign(16, 0);
        out[1] = 129;
        put32(&out[4], epoch);
        put16(&out[8], g.internal_port);
        // A deletion is answered with external port 0, though the Grant handed to the test keeps
        // the port.
        put16(&out[10], g.lifetime ? g.external_port : 0);
        put32(&out[12], g.lifetime);
        // Called before the send below, so the test can open the way before the client hears of
        // the mapping.
        if (o->on_grant) o->on_grant(g);
      }
    } else if (auto req = pcp::decode_request(std::span(buf.data(), n)); req && o->answer_pcp) {
      // The internal address comes from the request's client field here, not from the datagram's
      // sender as in NAT-PMP.
      Grant g{req->client, req->internal_port, req->suggested_port ? req->suggested_port : req->internal_port,
              req->lifetime, true};
      pcp::MapResponse res;
      res.lifetime = req->lifetime;
      res.epoch = epoch;
      res.nonce = req->nonce;
      res.internal_port = req->internal_port;
      res.external_port = g.external_port;
      res.external_ip = o->external_ip;
      out = pcp::encode(res);
      if (o->on_grant) o->on_grant(g);
    }
    if (!out.empty()) co_await s->async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

void serve_port_mapping(const asio::any_io_executor& ex, udp::socket socket,
                        std::shared_ptr<const ResponderOptions> options) {
  // The coroutine frame shares ownership of the socket and the options, so the caller need not
  // keep either.
  asio::co_spawn(ex, serve(std::make_shared<udp::socket>(std::move(socket)), std::move(options)), asio::detached);
}

}  // namespace varrow::portmapper::testing
