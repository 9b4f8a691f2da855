// The client's in-memory store of resumption tickets, keyed by the endpoint
// id of the server that issued them, holding at most `capacity` entries (the
// least recently stored is evicted first). Thread-safe: one short mutex.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "varrow/key.h"

namespace varrow::tls {

class SessionStore {
 public:
  explicit SessionStore(std::size_t capacity) : capacity_(capacity) {}

  void put(const EndpointId& server, std::vector<std::uint8_t> ticket);
  // The newest ticket for `server`; a ticket is handed out once (TLS 1.3
  // tickets are meant for single use).
  std::optional<std::vector<std::uint8_t>> take(const EndpointId& server);
  std::size_t size() const;

 private:
  struct Entry {
    EndpointId server;
    std::vector<std::uint8_t> ticket;
  };
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<EndpointId, std::list<Entry>::iterator> index_;
};

}  // namespace varrow::tls
