#include "sums/sums.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qiv_sums {

std::string hex(support::ByteView bytes) { return support::hex_encode(bytes); }

std::string sha256(support::ByteView bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The one-shot form cannot fail for in-memory input except by a broken
  // library, which is not something to carry on from.
  if (SHA256(bytes.data(), bytes.size(), digest.data()) == nullptr) {
    std::fputs("qiv_sums: SHA-256 failed\n", stderr);
    std::abort();
  }
  return hex(support::ByteView(digest.data(), digest.size()));
}

}  // namespace qiv_sums
