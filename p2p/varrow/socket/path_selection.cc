/*
 * Picks the network path for a remote by reducing each measured path to a key of transport class
 * and biased round-trip time, and keeping the smallest. The same pass finds the key of the path in
 * use, and the two keys decide whether a switch is worth it. An empty selection tells the caller
 * to stay where it is. The bias table is filled in the constructor and only read afterwards.
 */
#include "varrow/socket/path_selection.h"

#include <limits>

#include "support/log.h"

namespace varrow::socket {

namespace {

constexpr std::string_view kTarget = "varrow::socket::biased_rtt_path_selector";
constexpr Nanos128 kMax = std::numeric_limits<Nanos128>::max();
constexpr Nanos128 kMin = std::numeric_limits<Nanos128>::min();

// Each test subtracts on the side that cannot overflow, before the sum is formed, because signed
// overflow is undefined. With a = kMax - 1 and b = 5 the result is kMax.
Nanos128 saturating_add(Nanos128 a, Nanos128 b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::string i128_text(Nanos128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Work on the negative side, which holds every value.
  Nanos128 n = negative ? v : -v;
  std::string digits;
  // The remainder of a negative number is zero or negative, hence the subtraction from '0': for
  // 12, n is -12, giving '2', then -1, giving '1' in front.
  while (n != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' - static_cast<int>(n % 10)));
    n /= 10;
  }
  return negative ? "-" + digits : digits;
}

struct Ranked {
  TransportType type;
  Nanos128 biased;
  bool operator<(const Ranked& o) const { return type != o.type ? type < o.type : biased < o.biased; }
};

}  // namespace

std::string_view to_string(TransportType t) { return t == TransportType::Primary ? "Primary" : "Backup"; }

std::string TransportBias::debug() const {
  return fmt::format("TransportBias {{ transport_type: {}, rtt_bias: {} }}", to_string(transport_type), i128_text(rtt_bias));
}

void PathSelection::set(const transports::FourTuple& path) {
  if (path_) {
    QIV_WARN("varrow::socket::path_selection", "PathSelection already contains a path; ignoring additional path path={}",
             path);
    return;
  }
  path_ = path;
}

BiasedRttPathSelector::BiasedRttPathSelector() {
  using transports::AddrKind;
  auto table = std::make_shared<std::unordered_map<AddrKind, TransportBias>>();
  (*table)[AddrKind::ipv4()] = TransportBias{TransportType::Primary, 0};
  (*table)[AddrKind::ipv6()] = TransportBias{TransportType::Primary, kIpv6RttBias.count()};
  (*table)[AddrKind::relay()] = TransportBias{TransportType::Backup, 0};
  // From here on the table is reachable only as const, so copies of a selector can share it.
  biases_ = std::move(table);
}

const TransportBias& BiasedRttPathSelector::bias_of(const transports::AddrKind& kind) const {
  // Static because a reference to it is returned; a local would dangle.
  static const TransportBias kNone{};
  auto it = biases_->find(kind);
  return it == biases_->end() ? kNone : it->second;
}

std::string BiasedRttPathSelector::debug() const {
  std::string entries;
  for (const auto& [kind, bias] : *biases_) {
    if (!entries.empty()) entries += ", ";
    entries += kind.debug() + ": " + bias.debug();
  }
  return fmt::format("BiasedRttPathSelector {{ biases: {{{}}} }}", entries);
}

PathSelection BiasedRttPathSelector::select(const PathSelectionContext& context) const {
  QIV_TRACE(kTarget, "dumping path RTTs");
  // The path in use may be registered on several connections, so current keeps its smallest key,
  // just as best does over all paths.
  std::optional<Ranked> best, current;
  std::optional<transports::FourTuple> best_path;
  const auto& current_path = context.current_path();

  context.for_each_path([&](const PathSelectionData& item) {
    auto stats = item.conn->path_stats(item.path_id);
    // A path that has not measured its round-trip time yet cannot be ranked.
    if (!stats || !stats->rtt_known) return;
    Nanos128 rtt = stats->rtt.count();
    QIV_TRACE(kTarget, "network_path={} rtt={}", item.network_path, i128_text(rtt));
    const TransportBias& bias = bias_of(item.network_path.addr_kind());
    Ranked key{bias.transport_type, saturating_add(rtt, bias.rtt_bias)};
    if (current_path && *current_path == item.network_path && (!current || key < *current)) current = key;
    // Ties keep the candidate met first.
    if (!best || key < *best) {
      best = key;
      best_path = item.network_path;
    }
  });

  PathSelection selection;
  if (!best) return selection;
  // Without a measured current path there is nothing to protect from flapping, so no margin
  // applies.
  if (!current) {
    selection.set(*best_path);
    return selection;
  }
  // Since best never ranks behind current, a different type means a better class. Within a class,
  // 20 ms against 15 switches (20 >= 20), against 16 it does not.
  if (current->type != best->type || current->biased >= saturating_add(best->biased, kSwitchMargin.count()))
    selection.set(*best_path);
  return selection;
}

}  // namespace varrow::socket
