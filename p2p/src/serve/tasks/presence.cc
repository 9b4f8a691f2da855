#include "serve/tasks/presence.h"

namespace qiv_p2p::serve {

void reach(const std::shared_ptr<Service>&, qiv_p2p_base::store::Device) {}
Task<void> presence_loop(std::shared_ptr<Service>) { co_return; }

}  // namespace qiv_p2p::serve
