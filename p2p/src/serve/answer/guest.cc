#include "serve/answer/guest.h"

#include <nlohmann/json.hpp>

#include "host/guest_hall.h"
#include "serve/answer/conn_streams.h"

namespace qiv_p2p::serve {

namespace {

// The guest's stream as the hall sees it. Cutting closes the whole
// connection, which ends the visit's reads and any write stuck behind a
// guest that stopped reading; the guest hears why.
class ConnLink final : public host::GuestLink {
 public:
  ConnLink(varrow::endpoint::Connection connection, std::int64_t stream)
      : connection_(connection), send_(connection, stream), recv_(connection, stream) {}
  qiv_p2p_base::SendStream& send() override { return send_; }
  qiv_p2p_base::RecvStream& recv() override { return recv_; }
  boost::asio::awaitable<support::Status> finish() override { co_return co_await send_.finish(); }
  void cut(std::string_view why) override { connection_.close(1, why); }

 private:
  varrow::endpoint::Connection connection_;
  ConnSend send_;
  ConnRecv recv_;
};

}  // namespace

Task<support::Status> answer_guest(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                   std::string) {
  if (!node->guests) co_return support::fail("this node has no guest hall");
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  nlohmann::json log = nullptr;
  {
    auto guard = co_await node->circle_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (node->circle) {
      log = nlohmann::json::array();
      for (const auto& entry : node->circle->entries()) log.push_back(entry.to_json());
    }
  }
  auto link = std::make_shared<ConnLink>(connection, *stream);
  co_return co_await node->guests->answer(std::move(link), connection.remote_id().bytes(), std::move(log));
}

}  // namespace qiv_p2p::serve
