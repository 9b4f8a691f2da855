#include "varrow/portmapper/gateway.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace varrow::portmapper {

std::optional<boost::asio::ip::address_v4> parse_default_gateway(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    if (!(f >> iface >> dest >> gw) || dest != "00000000") continue;
    std::uint32_t raw = 0;
    if (std::from_chars(gw.data(), gw.data() + gw.size(), raw, 16).ec != std::errc() || raw == 0) continue;
    // The kernel prints the address in host order of a little-endian machine.
    const boost::asio::ip::address_v4::bytes_type b{static_cast<unsigned char>(raw), static_cast<unsigned char>(raw >> 8),
                                                    static_cast<unsigned char>(raw >> 16),
                                                    static_cast<unsigned char>(raw >> 24)};
    return boost::asio::ip::address_v4(b);
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::address_v4> default_gateway() {
  // The thread's own view: a thread may sit in another namespace than the
  // process's first thread.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return parse_default_gateway(s.str());
}

}  // namespace varrow::portmapper
