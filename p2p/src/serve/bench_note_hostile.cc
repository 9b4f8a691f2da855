// bench-note-hostile: a device that crafts its note updates sends every
// hostile input of the engine's tests, round after round, to one real
// `qiv-p2p serve` node in a network namespace of the bench's own; printed:
// how the inputs were answered, the receiving node's memory growth (its
// peak resident size past the one before the first input; the goal is
// under 100 MiB) and the latency of the `id` command run against it while
// the inputs arrive, beside the same figure before.
//
//   bench-note-hostile [ROUNDS]    (default 10)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "notes/notes.h"
#include "notes/testing/notes_fixture.h"
#include "serve/features/testing/note_peer.h"
#include "serve/testing/nodes.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiv_p2p::serve::testing::Node;
using qiv_p2p::serve::testing::NotePeer;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Milliseconds of each `id` run while `going` holds (at least `at_least`).
std::vector<double> id_latencies(const Node& node, const std::atomic<bool>& going, std::size_t at_least) {
  std::vector<double> out;
  while (going.load() || out.size() < at_least) {
    const auto start = Clock::now();
    auto ran = node.run({"id"});
    if (ran.status != 0) {
      std::fprintf(stderr, "bench-note-hostile: id failed\n");
      break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds <= 0 || argc > 2) {
    std::fprintf(stderr, "usage: bench-note-hostile [ROUNDS]\n");
    return 2;
  }
  if (auto why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-note-hostile: can't make a network namespace of its own (%s)\n", why.c_str());
    return 1;
  }
  const auto inputs = vesk_internal::testing::hostile_inputs();
  Node desk("desk");
  // The crafting device is one of the node's own, so every note is its to
  // sync.
  const varrow::SecretKey key = varrow::SecretKey::generate();
  if (auto written = qiv_p2p::serve::testing::own_crafter(desk.home(), key); !written) {
    std::fprintf(stderr, "bench-note-hostile: the device list was not written (%s)\n",
                 written.error().to_string().c_str());
    return 1;
  }
  std::string note;
  {
    auto [sender, receiver] = support::async::channel<std::string>(std::numeric_limits<std::size_t>::max());
    qiv_p2p_notes::Notes notes(desk.home() / "notes", std::move(sender));
    auto made = notes.create("plan");
    if (!made || !qiv_p2p_notes::testing::set_text(notes, *made, "a note that stays\n")) return 1;
    note = *made;
  }
  if (!desk.start()) {
    std::fprintf(stderr, "bench-note-hostile: the node did not start\n%s", desk.stderr_text().c_str());
    return 1;
  }
  auto peer = NotePeer::bind(key);
  if (!peer) {
    std::fprintf(stderr, "bench-note-hostile: %s\n", peer.error().to_string().c_str());
    return 1;
  }
  std::atomic<bool> idle{false};
  const std::vector<double> before = id_latencies(desk, idle, 20);
  const long base_kib = status_kib(desk.pid(), "VmRSS");
  const long base_hwm = status_kib(desk.pid(), "VmHWM");

  std::atomic<bool> going{true};
  std::size_t sent = 0, refused = 0, failed = 0, fresh = 0;
  std::size_t bytes = 0;
  const auto started = Clock::now();
  std::thread sending([&] {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& input : inputs) {
        const std::string to = input.new_note ? fmt::format("{:032x}", ++fresh) : note;
        auto answer = (*peer)->send(desk.id(), desk.port(), to, input.bytes);
        ++sent;
        bytes += input.bytes.size();
        if (!answer) {
          ++failed;
          std::fprintf(stderr, "bench-note-hostile: %s: %s\n", input.name.c_str(), answer.error().to_string().c_str());
        } else if (answer->refusal) {
          ++refused;
        }
      }
    }
    going = false;
  });
  const std::vector<double> during = id_latencies(desk, going, 1);
  sending.join();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  const long hwm = status_kib(desk.pid(), "VmHWM");
  const long rss = status_kib(desk.pid(), "VmRSS");
  peer->reset();

  std::size_t expected_refusals = 0;
  for (const auto& input : inputs) expected_refusals += input.refused || input.new_note ? 1 : 0;
  std::printf("note sync from a crafting device, %d rounds of %zu inputs (%zu bytes), to one node over 127.0.0.1\n",
              rounds, inputs.size(), bytes);
  std::printf("inputs sent: %zu\n", sent);
  std::printf("inputs refused: %zu (expected %zu)\n", refused, expected_refusals * static_cast<std::size_t>(rounds));
  std::printf("exchanges failed: %zu\n", failed);
  std::printf("sending time: %.2f s\n", secs);
  std::printf("receiver memory growth (resident, end minus before): %.1f MiB\n", (rss - base_kib) / 1024.0);
  std::printf("receiver memory growth (peak resident past the resident size before): %.1f MiB\n",
              std::max(0L, hwm - base_kib) / 1024.0);
  std::printf("receiver peak resident size before the inputs: %.1f MiB\n", base_hwm / 1024.0);
  std::printf("id latency before, median: %.1f ms\n", median(before));
  std::printf("id latency while inputs arrive, median: %.1f ms\n", median(during));
  std::printf("id latency while inputs arrive, max: %.1f ms\n",
              during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()));
  const bool ok = failed == 0 && refused == expected_refusals * static_cast<std::size_t>(rounds);
  return ok ? 0 : 1;
}
