#include "serve/answer/incoming.h"

namespace qiv_p2p::serve {

Task<void> answer_connection(std::shared_ptr<Service>, varrow::endpoint::Incoming incoming) {
  auto connection = co_await std::move(incoming).wait();
  if (connection) connection->close(1, "not answered yet");
}

}  // namespace qiv_p2p::serve
