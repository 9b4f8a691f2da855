// Keeping the kept folders saved in the node: the keeping loop of the
// versions library (versions/keeper.h) with the store lock, this device's name as the author,
// `tell` after every version it makes and the store's wake-up registered
// as the signal that the kept list changed. When the notes are open in
// this process, the loop also makes their automatic versions.
//
// Thread-safety: keep_saving and roots may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace qiv_p2p_versions {

// Starts the loop on a thread of its own, once per process; it runs until
// the process ends. Its settings come from the environment
// (QIV_P2P_VERSIONS_SCAN, QIV_P2P_VERSIONS_NO_EVENTS).
void keep_saving();

// The roots of all kept folders, in the order of the kept list, read under
// the store lock; folders that cannot be read or have no root yet are left
// out.
std::vector<std::string> roots();

}  // namespace qiv_p2p_versions
