// bench-quic: one-stream throughput and confirmed-handshake latency of our
// QUIC transport over loopback, the same through the full endpoint (dial
// by endpoint id and direct address, accept by ALPN, the socket's paths and
// remote state actors underneath), beside Debian's ngtcp2 example programs
// (gtlsserver/gtlsclient, HTTP/3 on the same library) in the same run.
//
//   bench-quic [MiB]      (default 1024)
//   BENCH_WINDOW=bytes    stream receive window (default the transport's)
//   BENCH_HANDSHAKES=n    handshakes timed (default 21)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "support/blake3.h"
#include "support/log.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/presets.h"
#include "varrow/quic/endpoint.h"
#include "varrow/tls/name.h"

using namespace varrow;
using namespace varrow::quic;
using Clock = std::chrono::steady_clock;

namespace {

// Each byte depends only on its absolute position, so pieces cut at any size join into the same
// stream. The first bytes are 0, 131, 6; the shifted term adds one more every 4096 bytes, which
// makes byte 4096 a 1 where byte 0 is 0, so that blocks swapped or repeated nearby change the
// content.
std::vector<std::uint8_t> piece(std::size_t size, std::size_t offset) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>((offset + i) * 131 + ((offset + i) >> 12));
  return p;
}

// What both transfers send: made once, before any connection exists, so
// that making it stalls no connection's event loop.
struct Payload {
  std::vector<std::vector<std::uint8_t>> pieces;
  support::Digest digest;
  // Cuts the total into 4 MiB pieces with a shorter last one: 10 MiB gives 4, 4 and 2. The digest
  // runs over the pieces in sending order and is what the receiver's own digest is compared with.
  explicit Payload(std::size_t total) {
    constexpr std::size_t kPiece = 4 << 20;
    for (std::size_t off = 0; off < total; off += kPiece) pieces.push_back(piece(std::min(kPiece, total - off), off));
    support::Blake3 h;
    for (auto& p : pieces) h.update(p);
    digest = h.finalize();
  }
};

struct Result {
  double mib_per_s = 0;
  double handshake_ms = 0;
  double handshake_min_ms = 0;
  // True only when the receiver's digest equals the payload's.
  bool exact = false;
};

// Measures the bare transport. The server's io_context runs on a thread of its own and the
// client's on the calling thread, so neither side's work holds up the other's event loop. The
// client first times a series of connections that carry no stream, then opens one more for the
// transfer.
Result run_ours(const Payload& payload, std::size_t total) {
  auto ck = SecretKey::generate(), sk = SecretKey::generate();
  auto ctls = tls::TlsConfig::create(ck, 8, tls::CryptoProvider::default_provider());
  auto stls = tls::TlsConfig::create(sk, 8, tls::CryptoProvider::default_provider());
  auto ccfg = ctls->make_client_config().value();
  auto scfg = stls->make_server_config().value();
  // Both sides need the same protocol name, or the handshake finds none in common.
  ccfg.alpn_protocols = scfg.alpn_protocols = {"bench/1"};
  auto cfg = QuicTransportConfig::endpoint_default();
  cfg.udp_payload_size = 1452;  // loopback carries it; every path here is loopback
  if (const char* w = std::getenv("BENCH_WINDOW")) cfg.stream_receive_window = std::strtoull(w, nullptr, 10);

  asio::io_context sio, cio;
  auto server = Endpoint::bind(sio.get_executor(), {UdpEndpoint(asio::ip::address_v4::loopback(), 0)}, cfg, scfg).value();
  auto client = Endpoint::bind(cio.get_executor(), {UdpEndpoint(asio::ip::address_v4::loopback(), 0)}, cfg, std::nullopt).value();
  const auto server_addr = server->local_addrs()[0];

  // Settled once, by the one connection that opens a stream. A second stream-carrying connection
  // would make set_value throw.
  std::promise<support::Digest> received;
  auto sink = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await server->accept();
      if (!conn) co_return;
      // Captures nothing and takes its state as parameters, which are copied into the coroutine
      // frame. The lambda object itself is gone at the end of the loop round, while the coroutine
      // runs on.
      auto serve = [](Connection c, std::promise<support::Digest>* out) -> asio::awaitable<void> {
        auto id = co_await c.accept_bi();
        if (!id) co_return;  // handshake-only connections
        support::Blake3 h;
        std::vector<std::uint8_t> buf(1 << 20);
        for (;;) {
          auto n = co_await c.read(*id, buf);
          // A read error ends the loop just like the end of the stream. A broken transfer then
          // yields the digest of what did arrive, which shows up as a mismatch and not as a hang.
          if (!n || *n == 0) break;
          h.update(std::span(buf).first(*n));
        }
        out->set_value(h.finalize());
        // Keeps this side's connection handle alive in the frame until the connection has closed.
        co_await c.closed();
      };
      asio::co_spawn(sio, serve(*conn, &received), asio::detached);
    }
  };
  asio::co_spawn(sio, sink(), asio::detached);
  // The accept loop was spawned before this thread starts, so run() finds work and does not return
  // at once.
  std::thread st([&] { sio.run(); });

  Result r;
  auto fut = asio::co_spawn(cio, [&]() -> asio::awaitable<void> {
    const std::string name = tls::name::encode(sk.public_key());
    std::vector<double> times;
    const int rounds = std::getenv("BENCH_HANDSHAKES") ? std::atoi(std::getenv("BENCH_HANDSHAKES")) : 21;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto c = co_await client->connect(ccfg, server_addr, name);
      if (!c) std::fprintf(stderr, "connect failed: %s\n", c.error().to_string().c_str());
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (c) c->close(0, "bye");
    }
    std::sort(times.begin(), times.end());
    // With 21 rounds this is index 10, the eleventh fastest. An even count takes the upper of the
    // two middle values.
    r.handshake_ms = times[times.size() / 2];
    r.handshake_min_ms = times.front();
    // The transfer gets a connection of its own, and the clock starts only after its stream is
    // open, so no handshake time enters the throughput.
    auto c = (co_await client->connect(ccfg, server_addr, name)).value();
    auto id = (co_await c.open_bi()).value();
    auto t0 = Clock::now();
    for (auto& p : payload.pieces) (void)co_await c.write_all(id, p);
    (void)co_await c.finish(id);
    (void)co_await c.flushed(id);
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Bytes to MiB, then per second: 1073741824 bytes in 2 seconds give 512 MiB/s. The time was
    // taken before the wait for the digest below.
    r.mib_per_s = total / 1048576.0 / secs;
    // Blocks the client's thread, and cio with it, until the server has read the whole stream.
    // This can only finish because the server runs on another thread.
    r.exact = payload.digest == received.get_future().get();
    c.close(0, "done");
    client->close(0, "");
  }(), asio::use_future);
  cio.run();
  fut.get();
  // Posted so that the close runs on the server's thread, the one that drives this endpoint.
  // join() then waits until sio has run out of work.
  asio::post(sio, [&] { server->close(0, ""); });
  st.join();
  return r;
}

// The same measurements through the endpoint: each side an endpoint of its
// own on its own thread, bound on 127.0.0.1 only, no relays.
std::optional<Result> run_endpoint(const Payload& payload, std::size_t total) {
  namespace ep = varrow::endpoint;
  auto cfg = QuicTransportConfig::endpoint_default();
  cfg.udp_payload_size = 1452;
  if (const char* w = std::getenv("BENCH_WINDOW")) cfg.stream_receive_window = std::strtoull(w, nullptr, 10);
  // Builds an endpoint for either side: the server passes the protocol it accepts, the client an
  // empty list since it only dials. Port 0 lets the system pick a free one.
  auto make = [cfg](std::vector<std::string> alpns) -> asio::awaitable<support::Result<ep::Endpoint>> {
    auto b = ep::Minimal().apply(ep::Builder::empty()).alpns(std::move(alpns)).transport_config(cfg);
    QIV_CO_TRY(auto bound, std::move(b).bind_addr_with_opts("127.0.0.1:0", ep::BindAddrOptions{}));
    co_return co_await std::move(bound).bind();
  };

  asio::io_context sio, cio;
  // The thread below starts before anything is spawned on sio; without this guard run() would
  // return at once and the bind would never execute.
  auto work = asio::make_work_guard(sio);
  std::thread st([&] { sio.run(); });
  auto bound = asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<std::optional<support::Result<ep::Endpoint>>> {
        co_return co_await make(std::vector<std::string>(1, "bench/1"));
      }(),
      asio::use_future);
  auto server = std::move(*bound.get());
  if (!server) {
    std::fprintf(stderr, "endpoint bind failed: %s\n", server.error().to_string().c_str());
    // The thread has to be joined on this path too, since destroying a joinable std::thread ends
    // the program.
    work.reset();
    sio.stop();
    st.join();
    return std::nullopt;
  }
  std::promise<support::Digest> received;
  // Takes the endpoint handle by value, so the accept loop holds its own copy in its frame.
  auto sink = [](ep::Endpoint server, std::promise<support::Digest>* out, asio::io_context* io) -> asio::awaitable<void> {
    for (;;) {
      auto in = co_await server.accept().wait();
      if (!in) co_return;
      // The accept loop only takes the incoming attempt; the wait for its handshake happens in
      // here, so a slow one does not keep the next from being accepted.
      auto serve = [](ep::Incoming in, std::promise<support::Digest>* out) -> asio::awaitable<void> {
        auto c = co_await std::move(in).wait();
        if (!c) co_return;
        auto id = co_await c->accept_bi();
        if (!id) co_return;  // handshake-only connections
        support::Blake3 h;
        std::vector<std::uint8_t> buf(1 << 20);
        for (;;) {
          auto n = co_await c->read(*id, buf);
          if (!n || *n == 0) break;
          h.update(std::span(buf).first(*n));
        }
        out->set_value(h.finalize());
        co_await c->closed();
      };
      asio::co_spawn(*io, serve(std::move(*in), out), asio::detached);
    }
  };
  asio::co_spawn(sio, sink(*server, &received, &sio), asio::detached);

  Result r;
  // Set at the very end of the client coroutine. Every early co_return leaves it false, and the
  // function then gives no result instead of a half-filled one.
  bool ok = false;
  auto fut = asio::co_spawn(cio, [&]() -> asio::awaitable<void> {
    auto client = co_await make(std::vector<std::string>());
    if (!client) {
      std::fprintf(stderr, "endpoint bind failed: %s\n", client.error().to_string().c_str());
      co_return;
    }
    // Dialed the way a caller would: at the address the server publishes.
    const EndpointAddr to = server->addr();
    std::vector<double> times;
    const int rounds = std::getenv("BENCH_HANDSHAKES") ? std::atoi(std::getenv("BENCH_HANDSHAKES")) : 21;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto c = co_await client->connect(to, "bench/1");
      if (!c) {
        std::fprintf(stderr, "endpoint connect failed: %s\n", c.error().to_string().c_str());
        co_return;
      }
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      c->close(0, "bye");
    }
    std::sort(times.begin(), times.end());
    r.handshake_ms = times[times.size() / 2];
    r.handshake_min_ms = times.front();
    // The dialing endpoint is closed before its replacement is bound, so the two never share the
    // machine during the transfer.
    co_await client->close();
    // The transfer runs on the first connection of a fresh endpoint, as a
    // new session's would.
    client = co_await make(std::vector<std::string>());
    if (!client) {
      std::fprintf(stderr, "endpoint bind failed: %s\n", client.error().to_string().c_str());
      co_return;
    }
    auto c = co_await client->connect(to, "bench/1");
    if (!c) {
      std::fprintf(stderr, "endpoint connect failed: %s\n", c.error().to_string().c_str());
      co_return;
    }
    auto id = (co_await c->open_bi()).value();
    auto t0 = Clock::now();
    for (auto& p : payload.pieces) (void)co_await c->write_all(id, p);
    (void)co_await c->finish(id);
    (void)co_await c->flushed(id);
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r.mib_per_s = total / 1048576.0 / secs;
    // As in run_ours, this blocks the client's thread and relies on the server's to deliver the
    // digest.
    r.exact = payload.digest == received.get_future().get();
    c->close(0, "done");
    co_await client->close();
    ok = true;
  }(), asio::use_future);
  cio.run();
  fut.get();
  auto closing = asio::co_spawn(sio, server->close(), asio::use_future);
  // sio must still be running for the close to complete, so the guard is dropped and the context
  // stopped only after this wait.
  closing.wait();
  work.reset();
  sio.stop();  // what is left (the accept loop) ends with the io_context
  st.join();
  if (!ok) return std::nullopt;
  return r;
}

// The reference: gtlsserver serves a file of `total` bytes over HTTP/3 and
// gtlsclient downloads it; both are ngtcp2 0.12 with GnuTLS.
struct Reference {
  double mib_per_s = 0;
  std::optional<double> handshake_ms;  // confirmed, as the client logs it (1 ms steps)
};

// Gives no result when the programs are missing, a file or the certificate can't be made, or the
// download fails or has the wrong length. main reports that as not available and not as an error.
std::optional<Reference> run_reference(std::size_t total) {
  const char* server = "/usr/sbin/gtlsserver";
  const char* client = "/usr/bin/gtlsclient";
  if (access(server, X_OK) != 0 || access(client, X_OK) != 0) return std::nullopt;
  // The process id in the name keeps runs at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("bench-quic-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "htdocs");
  std::filesystem::create_directories(dir / "dl");
  {
    FILE* small = std::fopen((dir / "htdocs" / "small").c_str(), "wb");
    if (!small) return std::nullopt;
    std::fputs("x", small);
    std::fclose(small);
    FILE* f = std::fopen((dir / "htdocs" / "blob").c_str(), "wb");
    if (!f) return std::nullopt;
    auto buf = piece(1 << 20, 0);
    // Writes the same 1 MiB block again and again. The total comes from main as whole MiB, so the
    // file ends exactly at `total`, which the size check after the download counts on.
    for (std::size_t off = 0; off < total; off += buf.size()) std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  auto sh = [&](const std::string& cmd) { return std::system(cmd.c_str()); };
  // -nodes leaves the key without a passphrase, so the server can start unattended.
  if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days 1 -keyout " +
         (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  // Maps the process id into 20000 to 39999: 12345 gives port 32345, and 45000 gives 25000.
  const int port = 20000 + getpid() % 20000;
  // The shell puts the server in the background and writes its process id to a file, which the
  // kill further down reads.
  sh(std::string(server) + " -q -d " + (dir / "htdocs").string() + " 127.0.0.1 " + std::to_string(port) + " " +
     (dir / "key.pem").string() + " " + (dir / "cert.pem").string() + " >/dev/null 2>&1 & echo $! > " +
     (dir / "pid").string());
  // A fixed pause for the server to start listening; nothing polls for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This clock covers the client's start, its handshake and the writing of the file as well as the
  // transfer, while our own figures start at an open stream. Keep that in mind when comparing the
  // two.
  auto t0 = Clock::now();
  int rc = sh(std::string(client) + " -q --exit-on-all-streams-close --download=" + (dir / "dl").string() + " 127.0.0.1 " +
              std::to_string(port) + " https://127.0.0.1:" + std::to_string(port) + "/blob >/dev/null 2>&1");
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The client's log stamps each line with milliseconds since it started;
  // the HANDSHAKE_DONE frame marks the confirmed handshake.
  std::vector<double> hs;
  // Five downloads of a one-byte file, this time without -q so that the log is written. A run
  // whose log shows no confirmed handshake adds no sample, so the median may rest on fewer than
  // five.
  for (int i = 0; i < 5; ++i) {
    const auto log = (dir / "client.log").string();
    sh(std::string(client) + " --exit-on-all-streams-close --download=" + (dir / "dl").string() + " 127.0.0.1 " +
       std::to_string(port) + " https://127.0.0.1:" + std::to_string(port) + "/small > " + log + " 2>&1");
    FILE* f = std::fopen(log.c_str(), "r");
    if (!f) continue;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
      unsigned ms = 0;
      // A line starting with I00000012 gives 12. Only the first matching line of a log counts.
      if (std::strstr(line, "HANDSHAKE_DONE") && std::sscanf(line, "I%u", &ms) == 1) {
        hs.push_back(ms);
        break;
      }
    }
    std::fclose(f);
  }
  // The process id file lies in the directory removed below, so the kill has to come first.
  sh("kill $(cat " + (dir / "pid").string() + ") 2>/dev/null");
  std::error_code ec;
  // Read before the directory goes. With an error code passed in, a missing file does not throw
  // but returns the largest value of the type, which fails the comparison with `total`.
  auto got = std::filesystem::file_size(dir / "dl" / "blob", ec);
  std::filesystem::remove_all(dir, ec);
  if (rc != 0 || got != total) return std::nullopt;
  Reference r;
  r.mib_per_s = total / 1048576.0 / secs;
  if (!hs.empty()) {
    std::sort(hs.begin(), hs.end());
    r.handshake_ms = hs[hs.size() / 2];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  support::log::install_from_env();
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t total = mib << 20;
  // Made once and lent to both of our runs, so they send the same bytes and neither pays for
  // generating or hashing them.
  const Payload payload(total);
  // The three measurements run one after another, so they don't compete for the processor.
  auto ours = run_ours(payload, total);
  std::printf("varrow quic, one stream, %zu MiB over 127.0.0.1 (%s)\n", mib, ours.exact ? "every byte checked" : "MISMATCH");
  std::printf("throughput: %.0f MiB/s\n", ours.mib_per_s);
  std::printf("handshake (confirmed, median of 21): %.2f ms (fastest %.2f ms)\n", ours.handshake_ms,
              ours.handshake_min_ms);
  bool endpoint_exact = true;
  if (auto e = run_endpoint(payload, total)) {
    endpoint_exact = e->exact;
    std::printf("varrow endpoint (dial by id, accept by ALPN), one stream, %zu MiB over 127.0.0.1 (%s)\n", mib,
                e->exact ? "every byte checked" : "MISMATCH");
    std::printf("endpoint throughput: %.0f MiB/s\n", e->mib_per_s);
    // The guard keeps a zero rate from being divided by.
    if (ours.mib_per_s > 0) std::printf("endpoint to raw transport throughput: %.2fx\n", e->mib_per_s / ours.mib_per_s);
    std::printf("endpoint dial (to a confirmed connection, median of 21): %.2f ms (fastest %.2f ms)\n", e->handshake_ms,
                e->handshake_min_ms);
  } else {
    std::printf("varrow endpoint: FAILED\n");
    endpoint_exact = false;
  }
  if (auto ref = run_reference(total)) {
    std::printf("reference gtlsserver/gtlsclient (HTTP/3, same ngtcp2): throughput: %.0f MiB/s\n", ref->mib_per_s);
    if (ref->handshake_ms) {
      std::printf("reference handshake (confirmed, median of 5, 1 ms steps): %.0f ms\n", *ref->handshake_ms);
    }
  } else {
    std::printf("reference gtlsserver/gtlsclient: not available\n");
  }
  // Fails on a digest mismatch in either of our runs or when the endpoint run gave no result. A
  // missing reference does not change the exit status, and no speed is held to a limit.
  return ours.exact && endpoint_exact ? 0 : 1;
}
