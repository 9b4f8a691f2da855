// Stand-ins for the parts of the node that are being written right now, so
// that the program links meanwhile. Each goes when its real file lands;
// this file must be empty and removed before the node is called done.
#include "serve/tasks/introductions.h"

namespace qiv_p2p::serve {

void meet_later(const std::shared_ptr<Service>&, qiv_p2p_base::store::Device) {}
std::vector<std::string> older_devices() { return {}; }

}  // namespace qiv_p2p::serve
