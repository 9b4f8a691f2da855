// A DNS resolver for tests: answers from a table of host names, or fails
// every attempt; counts the lookups it was asked for.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "varrow/net_report/dns.h"

namespace varrow::net_report::testing {

class FakeResolver : public DnsResolver {
 public:
  std::map<std::string, std::vector<IpAddr>> hosts;
  std::atomic<int> lookups{0};

  boost::asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_staggered(
      std::string host, IpFamily family, std::chrono::milliseconds, std::vector<std::chrono::milliseconds> delays) override {
    ++lookups;
    auto it = hosts.find(host);
    if (it == hosts.end()) {
      support::Error e("every attempt failed");
      for (std::size_t i = 0; i <= delays.size(); ++i) {
        support::Error next = std::move(e).caused_by(support::Error("no such host"));
        e = std::move(next);
      }
      co_return support::fail(std::move(e));
    }
    std::vector<IpAddr> out;
    for (const auto& ip : it->second) {
      if (ip.is_v4() == (family == IpFamily::V4)) out.push_back(ip);
    }
    co_return out;
  }
};

}  // namespace varrow::net_report::testing
