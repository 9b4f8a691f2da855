// Tickets: the line of text one device shows and another is given, so the
// second can reach the first before the two know each other.
//
//   "qivp2p1" + base32(address JSON)          the address ticket
//   "qivp2p2" + base32({"addr":..,"passes":{url: pass}})   the invite ticket
//
// base32 is RFC 4648 without padding, written lower case and read in either
// case; the prefix must be lower case. The address JSON is the endpoint
// address's own compact form ("id", then "addrs" in the set's order). An
// invite ticket's passes are relay passes signed by the showing device for
// each of its relays, good for 900 seconds.
//
// Tickets come from outside (people paste them), so every reader refuses
// what it cannot read with an error and never trusts more than it checks:
// a relay named in a ticket must be https, and a pass counts only when the
// ticket's own device signed it.
//
// Pure functions (apart from `invite_ticket`, which reads the key file);
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/addr/relay_url.h"
#include "varrow/endpoint/relay_map.h"

namespace qiv_p2p::serve {

inline constexpr std::string_view kAddressTicketPrefix = "qivp2p1";
inline constexpr std::string_view kInviteTicketPrefix = "qivp2p2";
// How long the passes of an invite ticket admit its holder.
inline constexpr std::uint64_t kTicketPassSeconds = 900;

// One relay of an invite ticket with the pass that admits its holder there.
struct TicketPass {
  varrow::RelayUrl url;
  std::string pass;
  bool operator==(const TicketPass&) const = default;
};

struct InviteTicket {
  varrow::EndpointAddr addr;
  std::vector<TicketPass> passes;  // ascending by URL text
};

// The audience of a relay's pass: the URL's host without trailing dots
// (empty for a URL without a host).
std::string pass_audience(const varrow::RelayUrl& url);

// The address ticket. Cannot fail.
std::string ticket(const varrow::EndpointAddr& addr);

// The invite ticket of `addr` with these passes (a URL given twice keeps the
// pass given last); the address ticket when there are none.
std::string invite_ticket_text(const varrow::EndpointAddr& addr,
                               const std::vector<TicketPass>& passes);

// The ticket `invite` shows: a pass, signed with this device's key, for
// each own relay that is in the endpoint's relay map (a pass for a relay
// the node does not use would only mislead); the address ticket when none
// is. Errors: the own relay list's error, the key file's error.
support::Result<std::string> invite_ticket(const varrow::EndpointAddr& addr,
                                           const varrow::RelayMap& relay_map);

// Errors: "not a Brannoc ticket" (wrong or missing prefix), "the ticket is
// damaged" (the base32 decoder's error as cause), the JSON reader's or the
// address reader's error, or "the ticket's relay {} is not https".
support::Result<varrow::EndpointAddr> from_ticket(std::string_view text);

// Reads either form (an address ticket gives no passes). `now` is seconds
// since the Unix epoch; passes are checked against it. Errors: those of
// from_ticket, and "the ticket's pass for {} doesn't check out: the ticket
// is damaged or too old; copy it again or ask for a new invite" when a
// pass is unsound, expired, for another relay or signed by another device.
support::Result<InviteTicket> from_invite_ticket(std::string_view text, std::uint64_t now);
// The same at the current wall-clock time.
support::Result<InviteTicket> from_invite_ticket(std::string_view text);

}  // namespace qiv_p2p::serve
