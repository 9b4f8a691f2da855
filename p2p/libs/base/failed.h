// Failures that a control client can act on. `Failed` is an error with one
// of seven kinds; `kind_of` classifies any error chain, `Failed` or not, for
// the control protocol's error answer and for failed outbox deliveries.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>

#include "support/error.h"

namespace qiv_p2p_base::failed {

// NotReachable, Refused, WrongCode, Cancelled, NotStarted, Other, NoRoom:
// the names travel in control answers ("NotReachable", ...).
using Kind = support::FailKind;

// An error of its own: its message is `why` alone and it has no cause.
struct Failed {
  Kind kind;
  std::string why;

  static Failed not_reachable(std::string why) { return {Kind::NotReachable, std::move(why)}; }
  static Failed refused(std::string why) { return {Kind::Refused, std::move(why)}; }
  static Failed wrong_code(std::string why) { return {Kind::WrongCode, std::move(why)}; }
  static Failed cancelled(std::string why) { return {Kind::Cancelled, std::move(why)}; }
  static Failed not_started(std::string why) { return {Kind::NotStarted, std::move(why)}; }
  static Failed other(std::string why) { return {Kind::Other, std::move(why)}; }
  static Failed no_room(std::string why) { return {Kind::NoRoom, std::move(why)}; }

  support::Error error() const& { return support::Error::failed(kind, why); }
  support::Error error() && { return support::Error::failed(kind, std::move(why)); }
  operator support::Error() const& { return error(); }
  operator support::Error() && { return std::move(*this).error(); }
};

// The kind of the outermost `Failed` in the chain; else the first link whose
// code implies a kind (a time-out, a dial without an address, a failed
// handshake or another connect failure NotReachable; a QUIC close by the
// peer's application Refused; a local close or a closed endpoint
// NotStarted); else Other.
Kind kind_of(const support::Error& error);

}  // namespace qiv_p2p_base::failed

// Failed { kind: WrongCode, why: "..." }
template <>
struct fmt::formatter<qiv_p2p_base::failed::Failed> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qiv_p2p_base::failed::Failed& f, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Failed {{ kind: {}, why: {:?} }}", f.kind, f.why);
  }
};
