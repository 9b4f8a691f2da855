// The parts of pairing that both sides run once a device is kept, and the
// pairing code.
#include <fmt/format.h>

#include <array>
#include <functional>
#include <set>

#include "base/stamp.h"
#include "serve/features/pairing.h"
#include "serve/tasks/introductions.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace store = qiv_p2p_base::store;

std::string code_text(std::uint32_t n) {
  return fmt::format("{:06}", n % 1'000'000);
}

std::string draw_code() {
  // The code is the pairing's only secret: drawn from the system's random
  // source, rejecting the top of the range so every code is equally likely.
  constexpr std::uint32_t kLimit = 4'294'000'000u;  // the largest multiple of 1e6 below 2^32
  while (true) {
    std::array<std::uint8_t, 4> bytes{};
    support::random_bytes(bytes);
    std::uint32_t n = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                      std::uint32_t{bytes[2]} << 8 | bytes[3];
    if (n < kLimit) return code_text(n % 1'000'000);
  }
}

bool same_computer(const store::Device& known, const store::Device& fresh) {
  return known.id != fresh.id &&
         support::ascii_lower(known.name) == support::ascii_lower(fresh.name) &&
         known.kind == fresh.kind && known.system && fresh.system && *known.system == *fresh.system;
}

Task<Placed> take_place(Service& node, store::Device fresh) {
  std::set<std::string> reached;
  {
    auto guard = co_await node.paths_lock.lock();
    for (const auto& [id, entry] : node.paths) reached.insert(id);
  }
  for (const auto& known : store::devices()) {
    if (!same_computer(known, fresh) || reached.contains(known.id)) continue;
    support::log::print_err("{} {} ({}) takes the place of the old {} ({})\n",
               qiv_p2p_base::stamp::stamp(), fresh.name, fresh.id.substr(0, 8), known.name,
               known.id.substr(0, 8));
    fresh.replaces = known.id;
    // Failures here leave both records; the pairing itself stands. Written
    // on the blocking pool, as every flushing write of the node is.
    (void)co_await node.blocking(
        [](const store::Device& known, const store::Device& fresh) {
          auto forgot = store::forget(known.id);
          auto kept = store::keep(fresh);
          return forgot && kept;
        },
        known, fresh);
    co_return Placed{std::move(fresh), known};
  }
  co_return Placed{std::move(fresh), std::nullopt};
}

void tell_others(const std::shared_ptr<Service>& node, std::string_view id) {
  for (auto& device : store::devices()) {
    if (device.id != id) meet_later(node, std::move(device));
  }
}

nlohmann::json done_event(const Placed& placed) {
  nlohmann::json done = {{"ev", "done"}, {"id", placed.device.id}, {"joined", placed.device.name}};
  if (placed.replaced)
    done["replaced"] = {{"id", placed.replaced->id}, {"name", placed.replaced->name}};
  return done;
}

std::vector<varrow::RelayConfig> relays_after_join(const varrow::RelayMap& map,
                                                   const std::vector<TicketPass>& passes) {
  std::vector<varrow::RelayConfig> out;
  for (const auto& p : passes) {
    varrow::RelayConfig config{p.url, std::nullopt, p.pass};
    if (auto existing = map.get(p.url)) {
      config = **existing;
      config.access_token = p.pass;
    }
    out.push_back(std::move(config));
  }
  return out;
}

}  // namespace qiv_p2p::serve
