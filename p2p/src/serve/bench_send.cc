// bench-send: one file from one node to another, two real `qiv-p2p serve`
// processes paired in a network namespace of the bench's own, timed from
// the dial to the receiver's answer (the done event's "secs": the sender's
// hash pass comes before it; the receiver's flush of the file and its
// folder come inside it), beside the endpoint's own one-stream figure
// measured in the same run the way bench-quic measures it (two endpoints
// in this process over 127.0.0.1, 4 MiB writes, until the peer
// acknowledged the stream's end). The node and the endpoint with the node's
// own transport settings take turns five times, so a change in the
// machine's load falls on both; each turn's ratio and their median are the
// figures to judge.
//
//   bench-send [MiB]    (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/testing/nodes.h"
#include "serve/testing/one_stream.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "varrow/endpoint/accept.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/connect.h"
#include "varrow/endpoint/presets.h"

namespace {

namespace asio = boost::asio;
namespace ep = varrow::endpoint;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qiv_p2p::serve::testing::endpoint_one_stream;
using qiv_p2p::serve::testing::Node;
using qiv_p2p::serve::testing::piece;

struct SendFigure {
  double secs = 0;
  bool exact = false;
};

std::optional<SendFigure> node_to_node(std::size_t total) {
  Node a("desk"), b("laptop");
  if (!a.start() || !b.start()) {
    std::fprintf(stderr, "bench-send: a node did not start\n%s%s", a.stderr_text().c_str(),
                 b.stderr_text().c_str());
    return std::nullopt;
  }
  qiv_p2p::serve::testing::Paired paired;
  if (!qiv_p2p::serve::testing::pair(a, b, paired) || paired.join.status != 0) {
    std::fprintf(stderr, "bench-send: pairing failed\n");
    return std::nullopt;
  }
  const fs::path file = a.user_home() / "big.bin";
  support::Blake3 want;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    constexpr std::size_t kPiece = 4 << 20;
    for (std::size_t off = 0; off < total; off += kPiece) {
      auto p = piece(std::min(kPiece, total - off), off);
      want.update(p);
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  const std::string hash = support::hex_encode(want.finalize());
  auto sent = a.run_json({"send", "laptop", file.string()}, {}, std::chrono::minutes(5));
  nlohmann::json done = sent.event("done");
  if (sent.status != 0 || !done.is_object() || !done["secs"].is_number()) {
    std::fprintf(stderr, "bench-send: the send failed\n%s\n%s\n%s\n%s", sent.out.c_str(),
                 sent.err.c_str(), a.stderr_text().c_str(), b.stderr_text().c_str());
    return std::nullopt;
  }
  SendFigure figure;
  figure.secs = done["secs"].get<double>();
  std::error_code ec;
  const fs::path saved = done.value("saved", "");
  figure.exact = done["hash"] == hash && fs::file_size(saved, ec) == total;
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t total = mib << 20;
  if (std::string why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-send: can't make a network namespace of its own (%s)\n",
                 why.c_str());
    return 1;
  }
  constexpr int kTurns = 5;
  std::vector<double> ratios;
  std::vector<double> send_rates;
  bool exact = true;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto send = node_to_node(total);
    auto endpoint_default = endpoint_one_stream(total, 0);
    if (!send || !endpoint_default) return 1;
    exact = exact && send->exact;
    const double send_rate = total / 1048576.0 / send->secs;
    send_rates.push_back(send_rate);
    ratios.push_back(send_rate / *endpoint_default);
    std::printf(
        "turn %d: send %.0f MiB/s (%.2f s, %s), endpoint (the node's transport settings) %.0f "
        "MiB/s, send to endpoint: %.2f x\n",
        turn + 1, send_rate, send->secs, send->exact ? "every byte checked" : "MISMATCH",
        *endpoint_default, ratios.back());
    std::fflush(stdout);
  }
  auto endpoint = endpoint_one_stream(total, 1452);
  auto endpoint_later = endpoint_one_stream(total, 0, true);
  auto endpoint_two_threads = endpoint_one_stream(total, 0, false, 2);
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  std::printf("send, node to node, %zu MiB over 127.0.0.1 (%s), dial to the receiver's answer\n",
              mib, exact ? "every byte checked" : "MISMATCH");
  std::printf("send throughput (median): %.0f MiB/s\n", median(send_rates));
  if (endpoint)
    std::printf("endpoint throughput (one stream, as bench-quic): %.0f MiB/s\n", *endpoint);
  if (endpoint_later)
    std::printf(
        "endpoint throughput (one stream on a second connection, the first open): %.0f MiB/s\n",
        *endpoint_later);
  if (endpoint_two_threads)
    std::printf(
        "endpoint throughput (one stream, the node's transport settings, two threads a side as "
        "the node runs): %.0f MiB/s\n",
        *endpoint_two_threads);
  std::printf("send to endpoint (lowest): %.2f x\n", *std::ranges::min_element(ratios));
  std::printf("send to endpoint (median): %.2f x\n", median(ratios));
  return exact ? 0 : 1;
}
