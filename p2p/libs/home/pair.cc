#include "home/pair.h"

#include <array>
#include <vector>

#include "base/white_space.h"
#include "identity/caller.h"
#include "identity/pass.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"

namespace qiv_home::pair {

namespace {

qiv_identity::Secret fresh_key(const Pairing::Sources& sources) {
  qiv_identity::Secret::Seed seed{};
  sources.random(seed);
  auto secret = qiv_identity::Secret::from_bytes(seed);
  support::wipe(seed);
  return secret;
}

}  // namespace

Pairing::Pairing(Sources sources) : sources_(std::move(sources)), key_(fresh_key(sources_)) {}

std::uint64_t Pairing::unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void Pairing::system_random(std::span<std::uint8_t> out) {
  support::random_bytes(out);
}

void Pairing::clear() {
  const auto now = sources_.now();
  std::erase_if(waiting_, [&](const auto& entry) { return now >= entry.second.deadline; });
}

std::optional<Started> Pairing::start() {
  std::lock_guard lock(mutex_);
  clear();
  if (waiting_.size() >= kMaxWaiting) return std::nullopt;
  std::array<std::uint8_t, 24> drawn{};
  sources_.random(drawn);
  Started out;
  out.token = support::hex_encode(support::ByteView(drawn.data(), 16));
  for (std::size_t i = 16; i < 22; ++i) out.code += kAlphabet[drawn[i] % kAlphabet.size()];
  for (const auto& [token, entry] : waiting_)
    if (entry.code == out.code) return std::nullopt;
  waiting_[out.token] = Waiting{out.code, sources_.now() + kWaitLife, false};
  return out;
}

bool Pairing::approve(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') code += static_cast<char>(c - 32);
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code += c;
  }
  std::lock_guard lock(mutex_);
  clear();
  for (auto& [token, entry] : waiting_) {
    if (!entry.approved && entry.code == code) {
      entry.approved = true;
      return true;
    }
  }
  return false;
}

Status Pairing::status(std::string_view token, std::string_view audience) {
  std::lock_guard lock(mutex_);
  clear();
  auto it = waiting_.find(token);
  if (it == waiting_.end()) return Gone{};
  if (!it->second.approved) return Pending{};
  waiting_.erase(it);
  return Approved{qiv_identity::pass::make(key_, audience, sources_.wall(), kPassLife)};
}

bool Pairing::let_in(std::string_view pass, std::string_view audience) const {
  return qiv_identity::caller::Caller::from_token(pass, audience, sources_.wall(), key_.public_key())
      .has_value();
}

std::optional<std::string> cookie(std::optional<std::string_view> header, std::string_view name) {
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    auto semi = rest.find(';');
    std::string_view piece = qiv_p2p_base::trim_white_space(rest.substr(0, semi));
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name)
      return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace qiv_home::pair
