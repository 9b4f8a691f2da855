// Test helper: both ends of one peer connection in memory. The asking end
// opens streams (two in-memory pipes each), the answering end accepts them
// with the stream identifiers QUIC gives client-opened bidirectional
// streams (0, 4, 8, ...). Single-threaded: everything on one io_context.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/provider/provider.h"
#include "varrow-blobs/util/testing/pipe.h"

namespace varrow_blobs::provider::testing {

struct MemLink {
  explicit MemLink(boost::asio::any_io_executor ex) : ex(ex), wake(ex) {}
  boost::asio::any_io_executor ex;
  boost::asio::steady_timer wake;
  std::deque<AcceptedStream> pending;
  bool closed = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_info;
  std::uint64_t opened = 0;
  // The pipe states of every stream, for looking at how each one ended:
  // requests[i] carries the asking end's bytes, responses[i] the answer.
  std::vector<std::shared_ptr<util::testing::PipeState>> requests, responses;
};

class MemServerConnection final : public ProviderConnection {
 public:
  explicit MemServerConnection(std::shared_ptr<MemLink> link) : link_(std::move(link)) {}
  Task<support::Result<AcceptedStream>> accept_bi() override;
  void close(std::uint64_t code, std::string_view reason) override;
  std::uint64_t stable_id() const override { return 42; }
  std::array<std::uint8_t, 32> remote_id() const override;

 private:
  std::shared_ptr<MemLink> link_;
};

class MemClientConnection final : public get::GetStreamPair {
 public:
  explicit MemClientConnection(std::shared_ptr<MemLink> link) : link_(std::move(link)) {}
  Task<support::Result<get::StreamHalves>> open_stream_pair() override;
  // Ends the connection as closing it from the asking end does: no new
  // streams, and every open one fails as on a lost connection.
  void close();

 private:
  std::shared_ptr<MemLink> link_;
};

}  // namespace varrow_blobs::provider::testing
