#include "base/pass.h"

#include "base/store.h"
#include "identity/pass.h"

namespace qiv_p2p_base::pass {

std::string make(const varrow::SecretKey& key, std::string_view aud, std::uint64_t lifetime) {
  // The Secret made here wipes its copy of the seed when it goes.
  qiv_identity::Secret secret = store::identity_secret(key);
  return qiv_identity::pass::make(secret, aud, store::now_ms() / 1000, lifetime);
}

}  // namespace qiv_p2p_base::pass
