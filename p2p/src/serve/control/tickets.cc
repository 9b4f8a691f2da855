/*
 * Turns an endpoint address, alone or with relay passes, into one line of base32 text behind a
 * prefix, and reads such text back. Reading goes through trimming, the prefix, base32, strict JSON
 * and the address; an invite ticket's passes are then checked against the address just read, so
 * the address must come first. The first failure along the way is returned, and no partly read
 * ticket comes out. Making an invite ticket also needs the own relay list, the device's key and
 * the clock.
 */
#include "serve/control/tickets.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/store.h"
#include "base/white_space.h"
#include "identity/json_strict.h"
#include "identity/pass.h"
#include "serve/relay_settings.h"
#include "support/encoding.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {

namespace {

std::string encode(std::string_view prefix, std::string_view json) {
  return std::string(prefix) +
         support::base32_encode(support::as_bytes(json), support::Base32::Rfc4648Lower);
}

// The JSON text after a prefix: base32 in either case.
support::Result<std::string> decode(std::string_view rest) {
  // Raising the text to upper case first lets one alphabet read lower, upper and mixed case. The
  // prefix was compared before this, so it stays case-sensitive.
  auto bytes = support::base32_decode(support::ascii_upper(rest), support::Base32::Rfc4648Upper);
  if (!bytes)
    return support::fail(support::Error("the ticket is damaged")
                             .caused_by(support::Error(bytes.error().to_string())));
  return std::string(support::as_text(*bytes));
}

// A relay reached on a ticket's word alone must be reached over TLS: a
// plain relay would show whoever is on the way which device joins which.
support::Status https_only(const varrow::RelayUrl& url) {
  if (url.scheme() != "https")
    return support::fail(fmt::format("the ticket's relay {} is not https", url.as_str()));
  return {};
}

support::Result<varrow::EndpointAddr> read_addr(const nlohmann::json& value) {
  QIV_TRY(auto addr, varrow::endpoint_addr_from_json(value));
  // One relay that is not https refuses the whole address, even when the other entries could be
  // used; entries that are not relays pass through.
  for (const auto& a : addr.addrs) {
    if (a.is_relay()) QIV_TRY_VOID(https_only(a.relay()));
  }
  return addr;
}

}  // namespace

std::string pass_audience(const varrow::RelayUrl& url) {
  std::string_view host = url.host();
  while (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

std::string ticket(const varrow::EndpointAddr& addr) {
  return encode(kAddressTicketPrefix, addr.to_json_text());
}

std::string invite_ticket_text(const varrow::EndpointAddr& addr,
                               const std::vector<TicketPass>& passes) {
  if (passes.empty()) return ticket(addr);
  // nlohmann's object keeps its members sorted by name, as the form asks.
  nlohmann::json by_url = nlohmann::json::object();
  for (const auto& p : passes) by_url[p.url.as_str()] = p.pass;
  // Joined by hand so that the address goes in exactly as to_json_text wrote it. Put through a
  // nlohmann object, its members would be sorted, with "addrs" before "id".
  std::string json = "{\"addr\":" + addr.to_json_text() + ",\"passes\":" + by_url.dump() + "}";
  return encode(kInviteTicketPrefix, json);
}

support::Result<std::string> invite_ticket(const varrow::EndpointAddr& addr,
                                           const varrow::RelayMap& relay_map) {
  QIV_TRY(auto own, own_relays());
  std::vector<varrow::RelayUrl> used;
  for (auto& url : own) {
    if (relay_map.contains(url)) used.push_back(std::move(url));
  }
  // Decided before the key is read, so a ticket without passes needs no key file.
  if (used.empty()) return ticket(addr);
  QIV_TRY(auto secret, qiv_p2p_base::store::key());
  // The store's clock counts milliseconds and passes count seconds. One reading serves all the
  // passes, so they run out together.
  std::uint64_t now = qiv_p2p_base::store::now_ms() / 1000;
  std::vector<TicketPass> passes;
  for (auto& url : used) {
    std::string pass =
        qiv_identity::pass::make(secret, pass_audience(url), now, kTicketPassSeconds);
    // The URL is moved away only here, after pass_audience has read it.
    passes.push_back({std::move(url), std::move(pass)});
  }
  return invite_ticket_text(addr, passes);
}

support::Result<varrow::EndpointAddr> from_ticket(std::string_view text) {
  std::string_view trimmed = qiv_p2p_base::trim_white_space(text);
  if (!trimmed.starts_with(kAddressTicketPrefix)) return support::fail("not a Brannoc ticket");
  QIV_TRY(auto json, decode(trimmed.substr(kAddressTicketPrefix.size())));
  QIV_TRY(auto value, qiv_identity::parse_json_strict(json));
  return read_addr(value);
}

support::Result<InviteTicket> from_invite_ticket(std::string_view text, std::uint64_t now) {
  std::string_view trimmed = qiv_p2p_base::trim_white_space(text);
  if (!trimmed.starts_with(kInviteTicketPrefix)) {
    // Text with neither prefix also ends up here and gets from_ticket's "not a Brannoc ticket".
    QIV_TRY(auto addr, from_ticket(trimmed));
    return InviteTicket{std::move(addr), {}};
  }
  QIV_TRY(auto json, decode(trimmed.substr(kInviteTicketPrefix.size())));
  QIV_TRY(auto value, qiv_identity::parse_json_strict(json));

  static const nlohmann::json kNull;
  // A missing "addr" and a document that is no object are both read as null, so the address reader
  // words the error for them.
  const nlohmann::json* addr_value = &kNull;
  if (value.is_object()) {
    if (auto it = value.find("addr"); it != value.end()) addr_value = &*it;
  }
  QIV_TRY(auto addr, read_addr(*addr_value));

  std::vector<TicketPass> passes;
  if (value.is_object()) {
    auto it = value.find("passes");
    if (it != value.end() && it->is_object()) {
      // Members come sorted by name, so the list is in URL-text order.
      for (const auto& [name, pass] : it->items()) {
        auto url = varrow::RelayUrl::parse(name);
        // An entry that can't be a pass is skipped and the ticket still reads. An entry kept here
        // must pass every check below, or the whole ticket is refused.
        if (!url || !pass.is_string()) continue;
        passes.push_back({std::move(*url), pass.get<std::string>()});
      }
    }
  }

  const std::string ticket_key = addr.id.to_string();
  for (const auto& p : passes) {
    auto refuse = [&](support::Error cause) {
      return support::fail(
          support::Error(
              fmt::format(
                  "the ticket's pass for {} doesn't check out: the ticket is damaged or too "
                  "old; copy it again or ask for a new invite",
                  p.url.as_str()))
              .caused_by(std::move(cause)));
    };
    // Returned as it is, without the "doesn't check out" text, since a fresh copy of the ticket
    // would not change the relay's scheme.
    QIV_TRY_VOID(https_only(p.url));
    if (auto fits = varrow::check_relay_access_token(p.pass); !fits) return refuse(std::move(fits).error());
    // The audience comes from the URL the pass is listed under, so a pass made for other.example
    // fails when listed under relay.example.
    auto checked = qiv_identity::pass::check(p.pass, pass_audience(p.url), now);
    if (!checked) return refuse(std::move(checked.error()));
    // A pass signed by anyone but the device that wrote the ticket would
    // let a third party hand the joiner relay credentials of its choosing.
    auto signer = varrow::PublicKey::from_str(checked->by);
    // A signer that can't be read as a key is refused just like a wrong one.
    if (!signer || !(*signer == addr.id)) {
      return refuse(
          support::Error(fmt::format("signed by {} rather than the ticket's device", checked->by)));
    }
  }
  return InviteTicket{std::move(addr), std::move(passes)};
}

support::Result<InviteTicket> from_invite_ticket(std::string_view text) {
  return from_invite_ticket(text, qiv_p2p_base::store::now_ms() / 1000);
}

}  // namespace qiv_p2p::serve
