// Test helpers: fixed device keys, hand-built signed lines, and running an
// outside tool for its first output line.
#pragma once

#include <cstdio>
#include <string>

#include "identity/key.h"
#include "support/encoding.h"
#include "talk/line.h"

namespace qiv_p2p_talk::testing {

inline qiv_identity::Secret key_of(std::uint8_t fill) {
  qiv_identity::Secret::Seed seed;
  seed.fill(fill);
  return qiv_identity::Secret::from_bytes(seed);
}

inline std::string text_of(const qiv_identity::Secret& s) { return s.public_key().to_string(); }

// `line` signed by `s` over its fields as they stand (author left as given
// when set, so other spellings of the key can be signed too).
inline Line signed_by(const qiv_identity::Secret& s, Line line) {
  if (line.author.empty()) line.author = text_of(s);
  std::string message = line.signed_message();
  line.sig = support::hex_encode(s.sign(support::as_bytes(message)));
  return line;
}

// The command's first output line without its newline, and its exit status.
struct Ran {
  std::string out;
  int status;
};
inline Ran run(const std::string& command) {
  Ran r{"", -1};
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512] = {};
  if (std::fgets(buf, sizeof buf, p) != nullptr) r.out = buf;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  r.status = ::pclose(p);
  return r;
}

}  // namespace qiv_p2p_talk::testing
