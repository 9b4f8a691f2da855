// The sending side of the blob store's request channel, shared by the
// client views (blobs, tags, remote), and the call shapes they use: a
// one-shot call (one reply value) and the sending of a streaming request
// whose progress channel the caller made. Failures come back as
// RequestError values (api/error.h). Cheap to copy; copies may be used
// from any task and thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/error.h"
#include "varrow-blobs/api/error.h"
#include "varrow-blobs/api/proto/command.h"

namespace varrow_blobs::api {

template <class T>
using Task = boost::asio::awaitable<T>;

// Capacity of every progress channel the client opens.
inline constexpr std::size_t kProgressCapacity = 32;

class Client {
 public:
  explicit Client(support::async::Sender<proto::Command> tx) : tx_(std::move(tx)) {}

  // Sends one request, waiting for room. A closed channel is the Rpc send
  // error; the request and its channels are dropped.
  Task<support::Status> send(proto::Command cmd) const;

  // One-shot call: `make` builds the request around the reply sender. The
  // reply lost is the Rpc receive error.
  template <class T, class Make>
  Task<support::Result<T>> call(Make make) const {
    auto [tx, rx] = support::async::oneshot<T>();
    // Named: a temporary inside a co_await is destroyed twice by g++ 12.
    proto::Command cmd = make(std::move(tx));
    auto sent = co_await send(std::move(cmd));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(rpc(recv_error()));
    co_return std::move(*reply);
  }

  // A one-shot call whose reply is itself a result: the store's error is
  // RequestError::Inner.
  template <class T, class Make>
  Task<support::Result<T>> call_fallible(Make make) const {
    auto r = co_await call<support::Result<T>>(std::move(make));
    if (!r) co_return std::unexpected(std::move(r).error());
    if (!*r) co_return std::unexpected(inner(std::move(*r).error()));
    if constexpr (std::is_void_v<T>) {
      co_return support::Result<T>{};
    } else {
      co_return std::move(**r);
    }
  }

  const support::async::Sender<proto::Command>& sender() const { return tx_; }

 private:
  support::async::Sender<proto::Command> tx_;
};

}  // namespace varrow_blobs::api
