// Connections kept per device between exchanges, so that every exchange of
// one kind with a device shares one connection. An entry is an open
// connection as far as anybody can tell without using it: each kept
// connection is watched and taken out once it closes, and the watch of an
// old connection never takes a newer one out.
//
// Thread-safety: any thread; the map sits behind a blocking mutex held only
// for one map operation, never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

class KeptConnections {
 public:
  std::optional<varrow::endpoint::Connection> get(const std::string& device);
  // Keeps `connection` for the device (in place of an older one) until it
  // closes.
  void keep(const std::shared_ptr<Service>& node, const std::string& device,
            const varrow::endpoint::Connection& connection);
  // Forgets the device's connection without closing it.
  void drop(const std::string& device);
  // Forgets the device's connection and gives it to the caller.
  std::optional<varrow::endpoint::Connection> take(const std::string& device);

 private:
  struct Kept {
    varrow::endpoint::Connection connection;
    std::uint64_t number;
  };
  void drop_if(const std::string& device, std::uint64_t number);

  std::mutex lock_;
  std::map<std::string, Kept> by_device_;  // guarded by lock_
  std::uint64_t next_ = 0;                 // guarded by lock_
};

}  // namespace qiv_p2p::serve
