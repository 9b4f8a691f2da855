#include "strevel/int128.h"

#include <algorithm>

namespace strevel {

std::string to_string(i128 v) {
  // The magnitude as unsigned, so that the minimum does not overflow.
  u128 m = v < 0 ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (v < 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace strevel
