#include "varrow/net_report/report.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace varrow::net_report {
namespace {

RelayUrl url(std::string_view s) { return *RelayUrl::parse(s); }
SocketAddr addr(std::string_view s) { return *SocketAddr::parse(s); }
ProbeReport qad4(std::string_view relay, Duration d, std::string_view a) {
  return ProbeReport{ProbeReport::QadIpv4{QadProbeReport{url(relay), d, addr(a)}}};
}
ProbeReport qad6(std::string_view relay, Duration d, std::string_view a) {
  return ProbeReport{ProbeReport::QadIpv6{QadProbeReport{url(relay), d, addr(a)}}};
}

TEST(RelayLatencies, MergeKeepsTheSmallerAndGetTakesTheBestOfAllMaps) {
  RelayLatencies a, b;
  a.ipv4[url("https://a./")] = 20ms;
  b.ipv4[url("https://a./")] = 30ms;
  b.ipv4[url("https://b./")] = 5ms;
  a.merge(b);
  EXPECT_EQ(a.ipv4.at(url("https://a./")), 20ms);
  EXPECT_EQ(a.ipv4.at(url("https://b./")), 5ms);
  a.ipv4[url("https://c./")] = 40ms;
  a.https[url("https://c./")] = 25ms;
  EXPECT_EQ(a.get(url("https://c./")), Duration(25ms));
  EXPECT_EQ(a.get(url("https://d./")), std::nullopt);
}

TEST(Report, SameAddressFromThreeRelaysIsAStableMappingAndOneOtherPortMakesItVaryForGood) {
  Report r;
  r.update(qad4("https://a./", 30ms, "10.0.0.1:5000"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, std::nullopt);
  r.update(qad4("https://b./", 20ms, "10.0.0.1:5000"));
  r.update(qad4("https://c./", 25ms, "10.0.0.1:5000"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, false);
  r.update(qad4("https://d./", 25ms, "10.0.0.1:5001"));
  r.update(qad4("https://e./", 25ms, "10.0.0.1:5000"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, true);
  EXPECT_EQ(r.global_v4, addr("10.0.0.1:5000"));  // the first stays
  EXPECT_TRUE(r.udp_v4);
  EXPECT_FALSE(r.udp_v6);
  // The smaller latency of a relay is kept.
  r.update(qad4("https://a./", 50ms, "10.0.0.1:5000"));
  EXPECT_EQ(r.relay_latency.ipv4.at(url("https://a./")), 30ms);
}

TEST(Report, AnAnswerOfTheOtherFamilyRecordsTheLatencyButNotTheAddress) {
  Report r;
  r.update(qad4("https://a./", 30ms, "[2001:db8::1]:5000"));
  r.update(qad6("https://a./", 31ms, "10.0.0.1:5000"));
  EXPECT_EQ(r.relay_latency.ipv4.size(), 1u);
  EXPECT_EQ(r.relay_latency.ipv6.size(), 1u);
  EXPECT_FALSE(r.udp_v4);
  EXPECT_FALSE(r.udp_v6);
  EXPECT_EQ(r.global_v4, std::nullopt);
  EXPECT_EQ(r.global_v6, std::nullopt);
  // An IPv6 address differing only in its scope varies.
  r.update(qad6("https://a./", 31ms, "[2001:db8::1]:5000"));
  r.update(qad6("https://b./", 31ms, "[2001:db8::1%2]:5000"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv6, true);
}

TEST(Report, CanonicalTurnsMappedAddressesIntoIpv4) {
  EXPECT_EQ(canonical(addr("[::ffff:10.1.2.3]:77")), addr("10.1.2.3:77"));
  EXPECT_EQ(canonical(addr("[2001:db8::1]:77")), addr("[2001:db8::1]:77"));
}

TEST(Report, DurationsPrintAsTheLogsWriteThem) {
  EXPECT_EQ(debug_duration(200ms), "200ms");
  EXPECT_EQ(debug_duration(2600ms), "2.6s");
  EXPECT_EQ(debug_duration(1500ns), "1.5µs");
  EXPECT_EQ(debug_duration(0ns), "0ns");
}

}  // namespace
}  // namespace varrow::net_report
