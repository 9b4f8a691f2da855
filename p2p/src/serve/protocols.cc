/*
 * Builds the list by hand from the header's constants, so an identifier added there stays out of
 * it until it also gets its place here.
 */
#include "serve/protocols.h"

namespace qiv_p2p::serve::alpn {

std::vector<std::string> all() {
  return {std::string(kJoin),    std::string(kSend),   std::string(kPing),   std::string(kHere),
          std::string(kCircle),  std::string(kGuest),  std::string(kEngine), std::string(kEngine2),
          std::string(kHome),    std::string(kShare),  std::string(kAbout),  std::string(kTalk),
          std::string(kVcall),   std::string(kMeet),   std::string(kIce),    std::string(kBlobs),
          std::string(kNote),    std::string(kVersions)};
}

}  // namespace qiv_p2p::serve::alpn
