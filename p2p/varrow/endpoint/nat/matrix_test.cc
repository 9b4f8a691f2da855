// Holepunching across every pairing of NAT kinds: two endpoints that know
// only each other's id and the relay connect through the relay and move to
// a direct path wherever the NATs let them, all pairings side by side in
// their own namespaces. The table of outcomes is printed.
//
// QIV_NAT_PAIRINGS=accepting:dialing,... runs only those pairings (kinds
// by name, e.g. "symmetric:full-cone").
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/log.h"
#include "varrow/endpoint/nat/matrix.h"

namespace varrow::endpoint::nat {
namespace {

std::optional<NatKind> kind_named(std::string_view s) {
  for (auto k : kAllKinds)
    if (name(k) == s) return k;
  return std::nullopt;
}

std::vector<std::pair<NatKind, NatKind>> pairings_from_env() {
  const char* v = std::getenv("QIV_NAT_PAIRINGS");
  if (!v || !*v) return all_pairings();
  std::vector<std::pair<NatKind, NatKind>> out;
  std::string_view rest = v;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto colon = item.find(':');
    auto a = kind_named(item.substr(0, colon));
    auto b = colon == std::string_view::npos ? std::nullopt : kind_named(item.substr(colon + 1));
    if (!a || !b) {
      ADD_FAILURE() << "QIV_NAT_PAIRINGS: not a pairing: " << item;
      continue;
    }
    out.emplace_back(*a, *b);
  }
  return out;
}

TEST(NatMatrix, EveryPairingConnectsThroughTheRelayAndGoesDirectWhereTheNatsAllow) {
  support::log::install_from_env();
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto relay = LabRelay::start(**lab);
  ASSERT_TRUE(relay) << relay.error().to_string();
  const auto outcomes = run_matrix(**lab, **relay, pairings_from_env());
  std::cout << format_table(outcomes) << std::flush;
  for (const auto& o : outcomes)
    EXPECT_TRUE(o.as_expected()) << name(o.accepting) << " accepting, " << name(o.dialing) << " dialing";
}

}  // namespace
}  // namespace varrow::endpoint::nat
