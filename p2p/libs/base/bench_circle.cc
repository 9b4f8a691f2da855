// Time of one Circle membership replay at 10, 100 and 1000 members. The node
// replays the log on every incoming connection to ask whether the peer is a
// member, so this figure bounds what each connection pays before it is
// answered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/circle_log.h"

namespace {

using qiv_p2p_base::circle::accept;
using qiv_p2p_base::circle::Log;

qiv_identity::Secret secret_of(std::uint32_t n) {
  qiv_identity::Secret::Seed s{};
  for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  s[31] = 1;
  return qiv_identity::Secret::from_bytes(s);
}

// A Circle of `members` devices, each added by the founder or by the device
// added before it, so the brought-by chains are long as well as wide.
Log circle_of(int members) {
  auto founder = secret_of(0);
  Log log = Log::start(founder, "bench", "founder", "mac", 1000);
  std::vector<qiv_identity::Secret> in{founder};
  for (int i = 1; i < members; ++i) {
    const auto& by = in[i % 2 == 0 ? 0 : in.size() - 1];
    auto who = secret_of(static_cast<std::uint32_t>(i));
    std::uint64_t now = 1000 + static_cast<std::uint64_t>(i);
    auto inv = log.invite(by, "x", now + 60'000, "ticket");
    auto added = inv ? log.add(by, *inv, accept(who, *inv, "device", "mac"), now) : std::unexpected(inv.error());
    if (!added) {
      std::fprintf(stderr, "could not add member %d: %s\n", i, added.error().to_string().c_str());
      std::exit(1);
    }
    in.push_back(who);
  }
  return log;
}

}  // namespace

int main() {
  for (int members : {10, 100, 1000}) {
    Log log = circle_of(members);
    if (log.state().members.size() != static_cast<std::size_t>(members)) {
      std::fprintf(stderr, "replay found the wrong members\n");
      return 1;
    }
    int rounds = members >= 1000 ? 50 : 500;
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto state = log.state();
      auto t1 = std::chrono::steady_clock::now();
      if (state.members.empty()) return 1;
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("replay %d members: %.0f us\n", members, us[us.size() / 2]);
  }
  return 0;
}
