/*
 * Counts loans per relay URL under one mutex: lend adds a loan and replaces the token, and the
 * entry goes when its last Loan is destroyed.
 */
#include "varrow/socket/transports/relay/lent_tokens.h"

namespace varrow::socket::transports::relay {

LentRelayTokens::Loan::~Loan() {
  if (!url_) return;
  // A moved-from Loan may still hold a url_, but its owner_ is then empty, so only the handle
  // moved to gives back.
  if (auto owner = owner_.lock()) owner->give_back(*url_);
}

LentRelayTokens::Loan LentRelayTokens::lend(const std::shared_ptr<LentRelayTokens>& tokens, RelayUrl url,
                                            std::string token) {
  {
    std::lock_guard lock(tokens->mutex_);
    auto& entry = tokens->entries_[url];
    entry.token = std::move(token);
    ++entry.loans;
  }
  return Loan(tokens, std::move(url));
}

std::optional<std::string> LentRelayTokens::get(const RelayUrl& url) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return std::nullopt;
  return it->second.token;
}

void LentRelayTokens::give_back(const RelayUrl& url) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(url);
  if (it != entries_.end() && --it->second.loans == 0) entries_.erase(it);
}

}  // namespace varrow::socket::transports::relay
