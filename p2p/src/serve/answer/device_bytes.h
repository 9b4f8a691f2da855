// How many bytes of arriving objects one device may have this node hold at
// once, over all its exchanges and connections: an exchange takes an
// object's length from its device's share before it reads the object, and
// the share comes back once the object is written. A device whose
// exchanges together would hold more waits (its streams stall) until its
// own earlier objects are written; other devices are not held up by it.
//
// Thread-safety: any thread. A Held may go on any thread (the writer's).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "support/error.h"

namespace qiv_p2p::serve {

class DeviceBytes {
  struct State;

 public:
  // Bytes taken from one device's share; given back when destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class DeviceBytes;
    void give_back();
    Held(std::shared_ptr<State> state, std::string device, std::size_t bytes)
        : state_(std::move(state)), device_(std::move(device)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::string device_;
    std::size_t bytes_ = 0;
  };

  explicit DeviceBytes(std::size_t per_device);

  // Waits until `bytes` fit in the device's share beside what it holds; an
  // amount over the whole share is taken as the whole share, so one object
  // always passes alone. Fails only when cancelled.
  boost::asio::awaitable<support::Result<Held>> take(std::string device, std::size_t bytes) const;

  // What the device holds now, and how many of its takes wait.
  std::size_t held(const std::string& device) const;
  std::size_t waiting(const std::string& device) const;
  // Devices holding or waiting (the table keeps no others).
  std::size_t devices() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qiv_p2p::serve
