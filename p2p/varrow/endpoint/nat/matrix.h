// The NAT matrix: pairings of NAT kinds run side by side in one lab, each
// pairing two fresh sides whose endpoints know only each other's id and the
// relay. The dialer connects through the relay, both exchange a stream,
// and both sides watch for a direct path (the dialer keeps the connection
// until the accepting side took one too); a pairing on which
// holepunching cannot work is watched as long as the others took, and at
// least `observe`, to see that it stays on the relay.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/lab_relay.h"

namespace varrow::endpoint::nat {

struct MatrixLimits {
  // For a direct path: a round whose probes all went out before the other
  // side's began (a slow relay hop) is tried again at the connection check,
  // once a minute, so a loaded machine may need that long.
  std::chrono::steady_clock::duration direct = std::chrono::seconds(90);
  std::chrono::steady_clock::duration observe = std::chrono::seconds(5);   // relayed ones at least
};

struct PairingOutcome {
  NatKind accepting = NatKind::None;
  NatKind dialing = NatKind::None;
  bool connected = false;
  // From the dial (its first packet goes through the relay) to a direct
  // path selected; none: it stayed relayed while watched.
  std::optional<std::chrono::steady_clock::duration> to_direct;
  bool accepting_direct = false;  // the accepting side selected a direct path
  bool exchanged_after = false;   // a stream went both ways after the watch
  std::string error;
  bool as_expected() const;
};

// Every unordered pairing of the five kinds (15).
std::vector<std::pair<NatKind, NatKind>> all_pairings();

std::vector<PairingOutcome> run_matrix(Lab& lab, const LabRelay& relay,
                                       const std::vector<std::pair<NatKind, NatKind>>& pairings,
                                       MatrixLimits limits = {});

// One line per pairing: kinds, expected, outcome, time to direct.
std::string format_table(const std::vector<PairingOutcome>& outcomes);

}  // namespace varrow::endpoint::nat
