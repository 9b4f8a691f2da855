// Test helper: seeded byte mutations of a valid text (replace, erase or
// insert a few bytes), for checking that parsers of outside bytes refuse or
// accept without crashing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv_p2p_base::testing {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed | 1) {}
  std::string operator()(std::string s) {
    static constexpr std::string_view kBytes = "{}[]\":,.0123456789abcdefz-=\\ \n\x01\x7f\xc3\xa9\xff";
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = next() % s.size();
      switch (next() % 3) {
        case 0: s[at] = kBytes[next() % kBytes.size()]; break;
        case 1: s.erase(at, 1 + next() % 3); break;
        default: s.insert(at, 1, kBytes[next() % kBytes.size()]); break;
      }
    }
    return s;
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
};

}  // namespace qiv_p2p_base::testing
