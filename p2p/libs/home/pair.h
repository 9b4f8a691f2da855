// Visitor pairing: codes that a browser the door does not know shows to
// the person whose house it is, their approval, and the door's visitor
// passes (relay passes signed by a key that lives only in memory, so every
// pass ends when the node restarts), plus the reading of one cookie out of
// a Cookie header.
//
// Thread-safety: a Pairing is shared by every request of the door; start,
// approve and status take its one mutex for the length of the call (never
// across a wait), let_in reads only the key, which never changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "identity/key.h"

namespace qiv_home::pair {

inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kMaxWaiting = 32;
inline constexpr std::chrono::seconds kWaitLife{300};
inline constexpr std::uint64_t kPassLife = 43'200;

struct Started {
  std::string token;  // 32 lower-case hex characters
  std::string code;   // six characters of kAlphabet
};

struct Pending {};
struct Approved {
  std::string pass;
};
struct Gone {};
using Status = std::variant<Pending, Approved, Gone>;

class Pairing {
 public:
  // Where time and randomness come from; tests give their own.
  struct Sources {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Whole seconds since the Unix epoch (0 before it).
    std::function<std::uint64_t()> wall = unix_now;
    std::function<void(std::span<std::uint8_t>)> random = system_random;
  };

  Pairing() : Pairing(Sources{}) {}
  explicit Pairing(Sources sources);

  // A new waiting code; none when kMaxWaiting wait already or the drawn
  // code is waiting already.
  std::optional<Started> start();
  // Keeps only ASCII letters and digits of `typed`, in capitals; true when
  // that was the code of a waiting entry not yet approved, now approved.
  bool approve(std::string_view typed);
  // Approved hands out the pass for `audience` once and forgets the token.
  Status status(std::string_view token, std::string_view audience);
  // Whether `pass` is the door's own, for `audience`, and good now.
  bool let_in(std::string_view pass, std::string_view audience) const;

  const qiv_identity::Key& pass_key() const { return key_.public_key(); }

  static std::uint64_t unix_now();
  static void system_random(std::span<std::uint8_t> out);

 private:
  struct Waiting {
    std::string code;
    std::chrono::steady_clock::time_point deadline;
    bool approved = false;
  };
  // REQUIRES: mutex_ held.
  void clear();

  Sources sources_;
  qiv_identity::Secret key_;
  std::mutex mutex_;
  std::map<std::string, Waiting, std::less<>> waiting_;
};

// The value of the cookie `name` in a Cookie header (exact name, first
// match, not decoded); none without a header or a match.
std::optional<std::string> cookie(std::optional<std::string_view> header, std::string_view name);

}  // namespace qiv_home::pair
