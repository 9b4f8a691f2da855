/*
 * Checks the text form of endpoint data, the record names, the signed packet and the relay URL
 * path. The texts are tested on their own first, with one table for what is accepted and one list
 * for what fails. The signed tests then take data through signing, the relay payload and
 * verification, so a failure there with the text tests passing points at the packet.
 */
#include "varrow/address_lookup/endpoint_info_records.h"

#include <gtest/gtest.h>

#include "support/encoding.h"
#include "varrow/address_lookup/pkarr_relay_client.h"

namespace varrow::address_lookup {
namespace {

// Dereferences the parse result without a check, so the text must be a valid socket address; the
// URL helper below has the same precondition.
TransportAddr ip(const char* text) {
  return TransportAddr(*SocketAddr::parse(text));
}
TransportAddr relay(const char* text) {
  return TransportAddr(*RelayUrl::parse(text));
}

TEST(EndpointInfoRecords, RelayAndTwoAddressesWriteThreeTextsAndReadBack) {
  EndpointData data{{relay("https://relay.example./"), ip("192.0.2.1:7"), ip("[2001:db8::1]:9")},
                    std::nullopt};
  auto texts = to_txt_texts(data);
  // Comparing whole vectors also pins the order, which comes from the set: the relay, then IPv4
  // before IPv6.
  EXPECT_EQ(texts, (std::vector<std::string>{"relay=https://relay.example./", "addr=192.0.2.1:7",
                                             "addr=[2001:db8::1]:9"}));
  auto back = endpoint_data_from_texts(texts);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, data);
}

TEST(EndpointInfoRecords, ReadingCases) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::set<TransportAddr> addrs;
    std::optional<std::string> user_data;
  };
  // The user data limit is tried from both sides, at 245 and 246 bytes. Rows that mix bad and good
  // values show that a skipped value does not stop the ones after it.
  const Case cases[] = {
      {"a repeated address reads as one",
       {"addr=192.0.2.1:7", "addr=192.0.2.1:7"},
       {ip("192.0.2.1:7")},
       {}},
      // A value runs to the end of its text: URLs and user data hold "=".
      {"a relay URL with a query keeps it",
       {"relay=https://r.example/p?a=b&c=d"},
       {relay("https://r.example/p?a=b&c=d")},
       {}},
      {"user data keeps every =", {"user-data=a=b=c"}, {}, std::string("a=b=c")},
      {"an address followed by = and more is no address",
       {"addr=192.0.2.1:7=junk", "addr=192.0.2.2:8"},
       {ip("192.0.2.2:8")},
       {}},
      {"values that do not parse are skipped",
       {"addr=nowhere", "relay=not a url", "addr=192.0.2.3:1"},
       {ip("192.0.2.3:1")},
       {}},
      {"a custom address", {"addr=2a_0102ff"}, {TransportAddr(CustomAddr{0x2a, {1, 2, 0xff}})}, {}},
      {"user data of 245 bytes is kept",
       {"user-data=" + std::string(245, 'u')},
       {},
       std::string(245, 'u')},
      {"user data of 246 bytes is dropped", {"user-data=" + std::string(246, 'u')}, {}, {}},
      {"the first user data wins", {"user-data=one", "user-data=two"}, {}, std::string("one")},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto data = endpoint_data_from_texts(c.texts);
    // Stops at the first row that fails to parse, since the lines below dereference the result; a
    // mere mismatch lets the later rows run.
    ASSERT_TRUE(data) << c.what << ": " << data.error().to_string();
    EXPECT_EQ(data->addrs, c.addrs) << c.what;
    EXPECT_EQ(data->user_data, c.user_data) << c.what;
  }
}

TEST(EndpointInfoRecords, AnUnknownKeyOrAMissingEqualsFailsTheWholeAnswer) {
  // The last text differs from a known key only by its capital letter, so it shows that keys are
  // matched by case.
  for (const auto& bad :
       {std::string("port=7"), std::string("addr"), std::string("Relay=https://r.example/")}) {
    // A valid address comes first, to show that it is not returned as a partial result.
    std::vector<std::string> texts = {"addr=192.0.2.1:7", bad};
    EXPECT_FALSE(endpoint_data_from_texts(texts)) << bad;
  }
}

TEST(EndpointInfoRecords, RecordNames) {
  auto id = SecretKey::from_bytes({1}).public_key();
  auto z = z32_id(id);
  // 32 bytes are 256 bits. At 5 bits a character, 51 characters hold 255 of them and a 52nd holds
  // the last.
  EXPECT_EQ(z.size(), 52u);
  EXPECT_EQ(signed_record_name(id), "_varrow." + z);
  EXPECT_EQ(dns_record_name(id, "dns.example."), "_varrow." + z + ".dns.example.");
  EXPECT_EQ(dns_record_name(id, "dns.example"), "_varrow." + z + ".dns.example.");
}

TEST(SignedEndpointRecord, RoundTripsThroughTheRelayPayload) {
  auto key = SecretKey::generate();
  // The user data has a "=" of its own, so the split at the first one is tested along the whole
  // path.
  EndpointData data{{relay("https://relay.example./"), ip("192.0.2.1:7")},
                    std::string("hello=world")};
  auto packet = to_signed_packet(data, key, 30);
  ASSERT_TRUE(packet) << packet.error().to_string();
  // The payload lacks the 32 bytes of the public key, which is why reading it back takes the key
  // as an argument.
  EXPECT_EQ(packet->relay_payload().size(), packet->bytes().size() - 32);
  auto back = SignedPacket::from_relay_payload(key.public_key(), packet->relay_payload());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->timestamp_us(), packet->timestamp_us());
  for (const auto& r : back->records()) EXPECT_EQ(r.ttl, 30u);
  auto info = endpoint_info_from_signed_packet(*back);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->endpoint_id, key.public_key());
  EXPECT_EQ(info->data, data);
}

TEST(SignedEndpointRecord, ATamperedOrForeignRecordFailsToVerify) {
  auto key = SecretKey::generate();
  EndpointData data{{relay("https://relay.example./")}, std::nullopt};
  auto packet = to_signed_packet(data, key, 30).value();
  auto payload =
      std::vector<std::uint8_t>(packet.relay_payload().begin(), packet.relay_payload().end());
  // Under another key, as a relay might hand back another endpoint's record.
  EXPECT_FALSE(SignedPacket::from_relay_payload(SecretKey::generate().public_key(), payload));
  // A pkarr relay payload is a 64-byte signature, an 8-byte timestamp and the DNS packet. Index 0
  // therefore hits the signature, 64 the timestamp and the last one the packet.
  for (std::size_t at : {std::size_t(0), std::size_t(64), payload.size() - 1}) {
    auto tampered = payload;
    tampered[at] ^= 1;
    EXPECT_FALSE(SignedPacket::from_relay_payload(key.public_key(), tampered)) << at;
  }
  // One byte short of the 72 that signature and timestamp take together.
  payload.resize(71);
  EXPECT_FALSE(SignedPacket::from_relay_payload(key.public_key(), payload));
}

TEST(SignedEndpointRecord, TooManyAddressesDoNotFit) {
  EndpointData data;
  // The last group differs each time, so the set keeps all 40. Their texts take up to 25 bytes
  // each, close to 1000 in all before any record overhead, and pkarr allows a DNS packet of 1000
  // bytes.
  for (int i = 0; i < 40; ++i)
    data.addrs.insert(ip(fmt::format("[2001:db8::{:x}]:65535", i).c_str()));
  auto packet = to_signed_packet(data, SecretKey::generate(), 30);
  ASSERT_FALSE(packet);
  EXPECT_TRUE(packet.error().is(PkarrError::Encoding)) << packet.error().to_string();
}

TEST(PkarrRelayUrl, TheKeyIsOneMorePathSegment) {
  auto zero = support::base32_encode(std::vector<std::uint8_t>(32, 0), support::Base32::ZBase32);
  // "y" is the z-base-32 digit for zero, so the expected path can be written out by hand.
  EXPECT_EQ(zero, std::string(52, 'y'));
  auto url = append_path_segment(*RelayUrl::parse("https://relay.example/pkarr"), zero);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/pkarr/" + std::string(52, 'y'));
  // A URL without a path of its own must get one slash before the segment, not two.
  auto root = append_path_segment(*RelayUrl::parse("http://127.0.0.1:8080"), "abc");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->as_str(), "http://127.0.0.1:8080/abc");
}

}  // namespace
}  // namespace varrow::address_lookup
