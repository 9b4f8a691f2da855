// The incoming connections the node holds now, so that no peer holds more
// than its share: each protocol caps the connections of one key, and keys
// that are neither own devices nor people's devices (strangers) are capped
// per key and in all, whatever the protocol. Strangers' guest visits take
// at most half of the strangers' places, so that pairing and Circle joins,
// which come as strangers too, always find places no guest can hold. A
// connection past a cap takes the place of the oldest idle one in its way
// (that one is closed), or is refused when every one in its way is busy.
//
// Thread-safety: any thread; one blocking mutex held for one table
// operation, never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

class ConnectionRoll {
 public:
  struct Caps {
    std::size_t per_stranger = 8;
    std::size_t strangers = 128;
    std::size_t guests = 64;  // strangers' guest visits, among `strangers`
  };

  // Who holds a connection: an own device or a person's (known), a key
  // the node does not know, or such a key visiting as a guest.
  enum class Standing { Known, Stranger, Guest };

  ConnectionRoll() = default;
  explicit ConnectionRoll(Caps caps) : caps_(caps) {}

  // Takes `connection` in, closing what stands in its way; its number, or
  // none when there is no room (nothing in the way is idle).
  // The roll holds the connection weakly: its owner (the connection's
  // watch) may go with its runtime without leaving, and is then forgotten.
  std::optional<std::uint64_t> enter(const std::shared_ptr<const varrow::endpoint::Connection>& connection,
                                     std::string peer,
                                     std::string_view protocol, Standing standing, std::size_t per_protocol);
  // Whether the connection has a stream open now (an idle one may be
  // closed for a newer one).
  void set_busy(std::uint64_t number, bool busy);
  void leave(std::uint64_t number);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t number;
    std::weak_ptr<const varrow::endpoint::Connection> connection;
    std::string peer;
    std::string protocol;
    Standing standing;
    bool busy = false;
  };

  Caps caps_;
  mutable std::mutex lock_;
  std::list<Entry> entries_;  // oldest first; guarded by lock_
  std::uint64_t next_ = 0;    // guarded by lock_
};

}  // namespace qiv_p2p::serve
