// A DNS resolver for tests: answers from a table of host names, or fails
// every attempt; counts the lookups it was asked for.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/system_executor.hpp>

#include "varrow/dns/resolver.h"

namespace varrow::net_report::testing {

class FakeResolver : public dns::DnsResolver {
 public:
  std::map<std::string, std::vector<IpAddr>> hosts;
  std::atomic<int> lookups{0};

  boost::asio::awaitable<support::Result<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return support::fail("no TXT records here");
  }
  boost::asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_ipv4_ipv6(std::string host) override {
    ++lookups;
    auto it = hosts.find(host);
    if (it == hosts.end()) co_return support::fail("no such host");
    co_return it->second;
  }
  void reset() override {}
  const dns::ResolverConfig& config() const override { return config_; }
  // Its answers wait on nothing.
  boost::asio::any_io_executor executor() const override { return boost::asio::system_executor(); }

 private:
  dns::ResolverConfig config_;
};

}  // namespace varrow::net_report::testing
