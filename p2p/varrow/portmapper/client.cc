/*
 * Obtains and renews a router's UDP port mapping, with all changes to its state made on one
 * strand. Public methods post to that strand; start() spawns attempt(), which tries PCP there as a
 * coroutine, then NAT-PMP and UPnP as blocking calls on a one-thread pool, stopping at the first
 * success. A success is stored, published through `external`, and arms a timer that calls start()
 * again. `generation` ties each attempt and timer to the state it began with, so release() can
 * make both stale without waiting for them.
 */
#include "varrow/portmapper/client.h"

#include <natpmp.h>
#include <atomic>
#include <sodium.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/async/spawn_on.h"
#include "support/async/timeout.h"
#include "support/error.h"
#include "support/log.h"
#include "varrow/portmapper/gateway.h"
#include "varrow/portmapper/pcp.h"

namespace varrow::portmapper {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr std::string_view kTarget = "varrow::portmapper";
// Each protocol gets this long to answer before the next one is tried.
constexpr auto kProbeBound = std::chrono::milliseconds(1500);

// `gateway` and `local_port` are kept so that release() can address the same router about the same
// port later.
struct Mapping {
  Protocol by;
  ExternalAddr external;
  std::chrono::seconds lifetime;
  std::uint16_t local_port;
  asio::ip::address_v4 gateway;
};

asio::awaitable<support::Result<Mapping>> map_pcp(asio::ip::address_v4 gw, std::uint16_t port, std::uint32_t lifetime) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  // Connecting a UDP socket sends nothing, but it makes the kernel choose the local address, which
  // the request must carry as `client`, and drop datagrams from other senders.
  if (!ec) s.connect(udp::endpoint(gw, pcp::kServerPort), ec);
  if (ec) co_return support::fail(fmt::format("PCP socket: {}", ec.message()));
  pcp::MapRequest req;
  req.lifetime = lifetime;
  req.client = s.local_endpoint().address().to_v4();
  // The nonce is what pairs an answer with this request; it stays the same over the resends, so a
  // late answer to the first send still counts in the second round.
  randombytes_buf(req.nonce.data(), req.nonce.size());
  req.internal_port = port;
  req.suggested_port = port;
  const auto bytes = pcp::encode(req);
  std::array<std::uint8_t, 1100> buf;
  // Three sends, waiting 250 + 500 + 750 = 1500 ms in all, which matches kProbeBound.
  for (auto wait : {std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(750)}) {
    co_await s.async_send(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("PCP send: {}", ec.message()));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = co_await support::async::timeout(deadline - std::chrono::steady_clock::now(),
                                                s.async_receive(asio::buffer(buf), asio::use_awaitable));
      if (!n) break;  // time-out or a refused port (no server there)
      auto res = pcp::decode_response(std::span(buf.data(), *n));
      // A datagram that does not decode or carries another nonce is skipped, and the wait goes on
      // for what is left of this round.
      if (!res || res->nonce != req.nonce) continue;
      if (res->result != 0) co_return support::fail(fmt::format("PCP refused the mapping (result {})", res->result));
      // Address, port and lifetime are the router's: it may grant something other than the
      // suggested port and the lifetime asked for.
      co_return Mapping{Protocol::Pcp, ExternalAddr(res->external_ip, res->external_port),
                        std::chrono::seconds(res->lifetime), port, gw};
    }
  }
  co_return support::fail("no PCP answer");
}

// libnatpmp's exchange, on a blocking thread; bounded by kProbeBound.
support::Result<Mapping> map_nat_pmp(asio::ip::address_v4 gw, std::uint16_t port, std::uint32_t lifetime) {
  natpmp_t n;
  // The 1 makes libnatpmp use the gateway passed in, in network byte order, instead of looking one
  // up.
  if (int rc = initnatpmp(&n, 1, htonl(gw.to_uint())); rc < 0) return support::fail(fmt::format("NAT-PMP init: {}", rc));
  // One deadline covers both exchanges: if the public address takes 400 ms, 1100 ms remain for the
  // mapping.
  const auto deadline = std::chrono::steady_clock::now() + kProbeBound;
  auto answer = [&](natpmpresp_t& resp) -> int {
    for (;;) {
      int rc = readnatpmpresponseorretry(&n, &resp);
      if (rc != NATPMP_TRYAGAIN) return rc;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return NATPMP_TRYAGAIN;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      // Waits at most 100 ms at a time, so the library is called often enough to do its own
      // resends. The cap also keeps the microseconds field below one second, as timeval requires.
      timeval tv{0, static_cast<suseconds_t>(std::min<long long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(left).count(), 100'000))};
      ::select(n.s + 1, &fds, nullptr, nullptr, &tv);
    }
  };
  natpmpresp_t pub{}, map{};
  // The mapping answer carries a port but no address, so the public address is asked for first.
  // Each step runs only if the one before succeeded, and closenatpmp is reached either way.
  int rc = sendpublicaddressrequest(&n);
  if (rc >= 0) rc = answer(pub);
  if (rc >= 0) rc = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, port, lifetime);
  if (rc >= 0) rc = answer(map);
  closenatpmp(&n);
  if (rc < 0) return support::fail(fmt::format("NAT-PMP: {}", rc == NATPMP_TRYAGAIN ? "no answer" : std::to_string(rc)));
  const asio::ip::address_v4 ip(ntohl(pub.pnu.publicaddress.addr.s_addr));
  return Mapping{Protocol::NatPmp, ExternalAddr(ip, map.pnu.newportmapping.mappedpublicport),
                 std::chrono::seconds(map.pnu.newportmapping.lifetime), port, gw};
}

// miniupnpc's discovery and mapping, on a blocking thread.
support::Result<Mapping> map_upnp(asio::ip::address_v4 gw, std::uint16_t port, std::uint32_t lifetime) {
  int err = 0;
  UPNPDev* devs = upnpDiscover(1000, nullptr, nullptr, 0, 0, 2, &err);
  if (!devs) return support::fail("no UPnP device answered");
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  // 1 means a connected gateway. Other non-zero values also fill `urls`, which then has to be
  // freed before giving up.
  const int found = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devs);
  if (found != 1) {
    if (found) FreeUPNPUrls(&urls);
    return support::fail("no connected UPnP gateway");
  }
  const std::string p = std::to_string(port), life = std::to_string(lifetime);
  // The external port is requested equal to the local one, and `lan` is this host's address as
  // seen on the gateway's side. `gw` plays no part here, since discovery finds the device; it is
  // only recorded in the result.
  int rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, p.c_str(), p.c_str(), lan, "qiv", "UDP", nullptr,
                               life.c_str());
  char ext[40] = {0};
  if (rc == UPNPCOMMAND_SUCCESS) rc = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext);
  FreeUPNPUrls(&urls);
  if (rc != UPNPCOMMAND_SUCCESS) return support::fail(fmt::format("UPnP mapping refused ({})", rc));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(ext, ec);
  if (ec) return support::fail("UPnP gateway gave no external address");
  return Mapping{Protocol::Upnp, ExternalAddr(ip, port), std::chrono::seconds(lifetime), port, gw};
}

}  // namespace

std::string_view to_string(Protocol p) {
  switch (p) {
    case Protocol::Pcp: return "PCP";
    case Protocol::NatPmp: return "NAT-PMP";
    case Protocol::Upnp: return "UPnP";
  }
  return "?";
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, Config c) : strand(asio::make_strand(ex)), config(c), renew(strand) {}
  // Waits for library calls still on the pool, such as the delete posted by release(), so
  // destruction can block for about kProbeBound.
  ~Impl() { pool.join(); }

  // Guards the plain fields below; read or write them only from code running on it.
  asio::strand<asio::any_io_executor> strand;
  Config config;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // With a single thread, library calls run one after another: a delete from release() queues
  // behind a mapping call in progress.
  asio::thread_pool pool{1};
  // Bound to the strand, so its handler may call start() directly.
  asio::steady_timer renew;
  support::async::Watchable<std::optional<ExternalAddr>> external;
  std::optional<std::uint16_t> local_port;
  std::optional<Mapping> mapping;
  // -1 stands for no mapping. Set it wherever `mapping` changes, or Client::mapped_by() reports an
  // outdated protocol.
  std::atomic<int> mapped_by{-1};  // the Protocol of `mapping`, read off the strand
  bool running = false;
  bool again = false;
  std::uint64_t generation = 0;  // bumped by deactivate and port changes

  template <class F>
  asio::awaitable<support::Result<Mapping>> on_pool(F f) {
    // A named body that outlives the work: see spawn_on.
    auto body = [f]() -> asio::awaitable<support::Result<Mapping>> { co_return f(); };
    auto done = support::async::spawn_on(pool.get_executor(), body());
    co_return co_await std::move(done);
  }

  void set_external(std::optional<ExternalAddr> a) {
    // A renewal that brings the same address is not counted as a change.
    if (external.set_if_changed(a)) metrics->external_changed.inc();
  }

  asio::awaitable<void> attempt(std::uint64_t gen) {
    // Keeps Impl alive across the waits below, even if the last Client goes away meanwhile.
    auto self = shared_from_this();
    // Copied before the first wait, because update_local_port may change it while this coroutine
    // is suspended. start() has checked that it is set.
    const std::uint16_t port = *local_port;
    const auto life = static_cast<std::uint32_t>(config.lifetime.count());
    metrics->attempts.inc();
    std::optional<Mapping> got;
    // Stands if no gateway is found; otherwise it is cleared and collects the error of each
    // protocol that fails.
    std::string why = "no default gateway";
    if (auto gw = default_gateway()) {
      why.clear();
      if (config.enable_pcp) {
        auto r = co_await map_pcp(*gw, port, life);
        if (r) got = *r; else why += r.error().to_string() + "; ";
      }
      if (!got && config.enable_nat_pmp) {
        auto r = co_await on_pool([g = *gw, port, life] { return map_nat_pmp(g, port, life); });
        if (r) got = *r; else why += r.error().to_string() + "; ";
      }
      if (!got && config.enable_upnp) {
        auto r = co_await on_pool([g = *gw, port, life] { return map_upnp(g, port, life); });
        if (r) got = *r; else why += r.error().to_string();
      }
    }
    // Cleared before the generation check, so that an attempt whose result is dropped does not
    // block later ones.
    running = false;
    if (gen != generation) co_return;  // deactivated or moved meanwhile
    if (got) {
      (got->by == Protocol::Pcp ? metrics->mapped_pcp
                                : got->by == Protocol::NatPmp ? metrics->mapped_nat_pmp : metrics->mapped_upnp)
          .inc();
      QIV_DEBUG(kTarget, "mapped local port {} to {} by {} for {}s", port, got->external.address().to_string() + ":" +
                std::to_string(got->external.port()), to_string(got->by), got->lifetime.count());
      mapping = got;
      mapped_by = static_cast<int>(got->by);
      set_external(got->external);
      // Renews at half the granted time: 7200 s gives 3600 s. Integer division turns a grant of 1
      // s into 0, so the floor of 1 s keeps renewals from running in a tight loop.
      renew.expires_after(std::max(got->lifetime / 2, std::chrono::seconds(1)));
      // The weak pointer lets Impl be destroyed while the timer is pending. The generation check
      // is needed besides `ec`, because a handler already queued when the timer is cancelled still
      // runs without an error.
      renew.async_wait([w = weak_from_this(), gen](boost::system::error_code ec) {
        if (auto s = w.lock(); s && !ec && gen == s->generation) s->start();
      });
    } else {
      // A failed renewal also withdraws the address published so far. No timer is armed here, so a
      // later try needs another trigger, such as procure_mapping.
      metrics->failures.inc();
      QIV_DEBUG(kTarget, "no port mapping: {}", why);
      mapping.reset();
      mapped_by = -1;
      set_external(std::nullopt);
    }
    if (std::exchange(again, false)) start();
  }

  // Runs on the strand.
  void start() {
    if (!local_port) {
      QIV_DEBUG(kTarget, "no local port to map yet");
      return;
    }
    if (running) {
      again = true;
      return;
    }
    running = true;
    asio::co_spawn(strand, attempt(generation), asio::detached);
  }

  void release() {
    // Makes the running attempt and a queued renewal stale, since both compare the value they
    // started with.
    ++generation;
    renew.cancel();
    if (!mapping) return;
    // Best effort: a lifetime of 0 deletes the mapping at the router.
    auto m = *mapping;
    mapping.reset();
    mapped_by = -1;
    if (m.by == Protocol::Pcp) {
      asio::co_spawn(strand, [](Mapping m) -> asio::awaitable<void> { (void)co_await map_pcp(m.gateway, m.local_port, 0); }(m),
                     asio::detached);
    } else if (m.by == Protocol::NatPmp) {
      asio::post(pool, [m] { (void)map_nat_pmp(m.gateway, m.local_port, 0); });
    }
  }
};

Client::Client() = default;

std::pair<Client, std::shared_ptr<Metrics>> Client::create(const asio::any_io_executor& ex, Config config) {
  // Without impl_, the other methods do nothing or read the fixed values of an inert client.
  if (!config.enabled) return {Client(), nullptr};
  Client c;
  c.impl_ = std::make_shared<Impl>(ex, config);
  return {c, c.impl_->metrics};
}

bool Client::is_active() const { return impl_ != nullptr; }

void Client::update_local_port(std::uint16_t port) {
  if (!impl_) return;
  // Capturing impl_ rather than `this` lets the work run even if this handle is destroyed first.
  asio::post(impl_->strand, [s = impl_, port] {
    if (s->local_port == port) return;
    // Read before release(), which clears the mapping. With no earlier mapping the port is just
    // stored, and the first attempt waits for procure_mapping.
    const bool had = s->mapping.has_value();
    s->release();
    s->local_port = port;
    if (had) s->start();
  });
}

void Client::procure_mapping() {
  if (!impl_) return;
  asio::post(impl_->strand, [s = impl_] {
    // The expiry is the renewal time, not the end of the mapping: after a grant of 7200 s, calls
    // in the first 3600 s do nothing.
    if (s->mapping && s->renew.expiry() > std::chrono::steady_clock::now()) return;  // fresh enough
    s->start();
  });
}

void Client::deactivate() {
  if (!impl_) return;
  asio::post(impl_->strand, [s = impl_] {
    // release() leaves `external` alone, so it is cleared separately. The local port is kept, so
    // procure_mapping can start an attempt again later.
    s->release();
    s->set_external(std::nullopt);
  });
}

std::optional<ExternalAddr> Client::external_address() const { return impl_ ? impl_->external.get() : inert_.get(); }

support::async::Watcher<std::optional<ExternalAddr>> Client::watch_external_address() const {
  return impl_ ? impl_->external.watch() : inert_.watch();
}

std::optional<Protocol> Client::mapped_by() const {
  // Loads the atomic instead of reading `mapping`, which belongs to the strand, so any thread may
  // call this.
  const int by = impl_ ? impl_->mapped_by.load() : -1;
  if (by < 0) return std::nullopt;
  return static_cast<Protocol>(by);
}

}  // namespace varrow::portmapper
