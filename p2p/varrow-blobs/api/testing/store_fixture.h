// Test helpers for the store client: a real store in a temporary folder
// reached through api::Store, a client whose store is gone, and a small
// in-memory peer that answers get requests with verified streams of the
// blobs it holds, over in-memory pipes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "varrow-blobs/api/store.h"
#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/util/testing/pipe.h"

namespace varrow_blobs::api::testing {

// Opens the store in `root`, runs `body` with its client, then records a
// clean close and waits for the store's thread to end.
void with_store(const std::filesystem::path& root,
                std::function<boost::asio::awaitable<void>(Store)> body);

// A client whose request channel has no receiver any more.
Store closed_store();

std::vector<std::uint8_t> bytes(std::uint64_t size, std::uint8_t seed = 1);

// Imports only `chunks` of `data` into `blobs` through a verified stream;
// whether the stream was sent and imported.
boost::asio::awaitable<bool> add_part(const blobs::Blobs& blobs, const std::vector<std::uint8_t>& data,
                                      protocol::ChunkRanges chunks);

// The peer: blobs by hash; every opened stream is answered by a task on
// `ex`. `corrupt_at`, when set, flips one byte of the answer at that
// offset of the stream's answer bytes.
class MemPeer final : public get::GetStreamPair {
 public:
  explicit MemPeer(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Hash add(std::vector<std::uint8_t> data);
  get::fsm::Task<support::Result<get::StreamHalves>> open_stream_pair() override;

  std::size_t opened = 0;
  std::vector<protocol::GetRequest> requests;
  std::optional<std::size_t> corrupt_at;
  // Answer bytes to end the stream after (a peer that stops early).
  std::optional<std::size_t> cut_at;

 private:
  boost::asio::awaitable<void> serve(std::unique_ptr<util::testing::PipeRecv> in,
                                     std::unique_ptr<util::testing::PipeSend> out);
  boost::asio::any_io_executor ex_;
  std::map<Hash, std::vector<std::uint8_t>> blobs_;
};

}  // namespace varrow_blobs::api::testing
