// Access tokens lent to the relay transport for relays outside the relay
// map: a connection to a relay named only by one peer's address (a pairing
// ticket's relay, say) needs that relay's pass for as long as the dial, but
// the relay must not join the relay map (where it would become a candidate
// home relay and stay) before the user has agreed to keep the peer.
//
// A loan lasts as long as its handle; lending the same relay twice keeps
// the newest token until every loan is returned. A relay map entry's own
// token always comes first.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "varrow/addr/relay_url.h"

namespace varrow::socket::transports::relay {

class LentRelayTokens {
 public:
  // Returns the token when the loan handle goes.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&&) noexcept = default;
    Loan& operator=(Loan&&) noexcept = default;
    ~Loan();

   private:
    friend class LentRelayTokens;
    Loan(std::weak_ptr<LentRelayTokens> owner, RelayUrl url) : owner_(std::move(owner)), url_(std::move(url)) {}
    std::weak_ptr<LentRelayTokens> owner_;
    std::optional<RelayUrl> url_;
  };

  static Loan lend(const std::shared_ptr<LentRelayTokens>& tokens, RelayUrl url, std::string token);
  // The token lent for `url`, if any.
  std::optional<std::string> get(const RelayUrl& url) const;

 private:
  void give_back(const RelayUrl& url);
  struct Entry {
    std::string token;
    std::size_t loans = 0;
  };
  mutable std::mutex mutex_;
  std::map<RelayUrl, Entry> entries_;
};

}  // namespace varrow::socket::transports::relay
