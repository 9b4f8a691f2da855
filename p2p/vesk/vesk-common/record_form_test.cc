/*
 * Pins the record form to exact bytes in both directions and checks which error each malformed
 * input gives. The example tests write a value, compare its hex, then read the same hex back; the
 * refusal tests feed truncated, overflowing or invalid input to the readers.
 */
#include "vesk-common/record_form.h"

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace vesk_common {
namespace {

using support::record::Reader;
using support::record::RecordError;
using support::record::Writer;

std::vector<std::uint8_t> hex(std::string_view h) { return support::hex_decode(h).value(); }

// Hex of the bytes from whichever write overload fits T, so a mismatch prints as readable text.
template <class T>
std::string encode(const T& v) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  record_form::write(w, v);
  return support::hex_encode(out);
}

TEST(RecordForm, IdExamples) {
  struct Case {
    ID id;
    const char* hex;
  };
  // 300 is 10 0101100 in binary: the low seven bits with the continuation bit give ac, the rest
  // 02. Counter -1 zig-zags to 1, and INT32_MIN to UINT32_MAX, the longest counter form at five
  // bytes.
  for (const Case& c : {Case{{0, 0}, "0000"}, Case{{300, -1}, "ac0201"},
                        Case{{UINT64_MAX, 1}, "ffffffffffffffffff0102"},
                        Case{{1ULL << 63, INT32_MIN}, "80808080808080808001ffffffff0f"}}) {
    EXPECT_EQ(encode(c.id), c.hex);
    auto bytes = hex(c.hex);
    Reader r(bytes);
    EXPECT_EQ(record_form::read_id(r).value(), c.id) << c.hex;
    // The reader must consume exactly what was written, or a following field would be read from
    // the wrong place.
    EXPECT_TRUE(r.at_end());
  }
  std::vector<ID> ids{{1, 2}, {3, -4}};
  // 02 is the count; {1, 2} becomes 01 04 and {3, -4} becomes 03 07.
  EXPECT_EQ(encode(std::span<const ID>(ids)), "0201040307");
  auto bytes = hex("0201040307");
  Reader r(bytes);
  EXPECT_EQ(record_form::read_ids(r).value(), ids);
}

TEST(RecordForm, IdRefusals) {
  struct Case {
    const char* hex;
    RecordError want;
  };
  // Nine peer bytes carry 63 bits, so a tenth may add only one bit and 02 there overflows.
  // Likewise four counter bytes carry 28 bits, leaving four for the fifth.
  for (const Case& c : {Case{"", RecordError::UnexpectedEnd}, Case{"00", RecordError::UnexpectedEnd},
                        Case{"ac", RecordError::UnexpectedEnd},
                        Case{"ffffffffffffffffffff01", RecordError::VarintOverflow},  // eleven peer bytes
                        Case{"ffffffffffffffffff02", RecordError::VarintOverflow},
                        Case{"00ffffffff10", RecordError::VarintOverflow},            // fifth counter byte > 15
                        Case{"00ffffffffff01", RecordError::VarintOverflow},          // six counter bytes
                        Case{"05ffffffff", RecordError::UnexpectedEnd}}) {
    auto bytes = hex(c.hex);
    Reader r(bytes);
    auto id = record_form::read_id(r);
    ASSERT_FALSE(id.has_value()) << c.hex;
    EXPECT_TRUE(id.error().is(c.want)) << c.hex << ": " << id.error().to_string();
  }
  // A declared count the input cannot hold is refused before any sizing.
  auto bytes = hex("ffffffff0f00");
  Reader r(bytes);
  // ffffffff0f declares 4294967295 identifiers, yet a single byte follows.
  EXPECT_FALSE(record_form::read_ids(r).has_value());
}

TEST(RecordForm, ContainerIdExamples) {
  struct Case {
    ContainerID id;
    const char* hex;
  };
  // 0d is the 13-byte length of the longer name. Unknown(9) writes its own code, 09, as the kind
  // byte.
  for (const Case& c : {Case{ContainerID::new_normal({1, 2}, ContainerType::Map), "01010401"},
                        Case{ContainerID::root("ab", ContainerType::Text), "0002616200"},
                        Case{ContainerID::root("a-longer-name", ContainerType::Counter), "000d612d6c6f6e6765722d6e616d6505"},
                        Case{ContainerID::new_normal({7, -1}, ContainerType::Unknown(9)), "01070109"},
                        Case{ContainerID::new_normal({7, 0}, ContainerType::MovableList), "01070003"}}) {
    EXPECT_EQ(encode(c.id), c.hex) << c.id.debug();
    auto bytes = hex(c.hex);
    Reader r(bytes);
    EXPECT_EQ(record_form::read_container_id(r).value(), c.id) << c.hex;
  }
  // The record form numbers kinds by declaration; the byte form by code.
  EXPECT_EQ(ContainerID::new_normal({1, 2}, ContainerType::Map).to_bytes()[0], 0x00);
}

TEST(RecordForm, ContainerIdRefusals) {
  struct Case {
    const char* hex;
    RecordError want;
  };
  // 000361 promises a three-byte name with one byte left, which is a length error. In 00026162 the
  // name is complete and the kind byte is absent, so the input simply ends too soon.
  for (const Case& c : {Case{"02", RecordError::BadVariant}, Case{"000361", RecordError::LengthTooLarge},
                        Case{"0002c328 00", RecordError::InvalidUtf8}, Case{"00026162", RecordError::UnexpectedEnd},
                        Case{"010104", RecordError::UnexpectedEnd}}) {
    std::string h(c.hex);
    // The space only sets the name apart from the kind byte for the reader of the test.
    std::erase(h, ' ');
    auto bytes = hex(h);
    Reader r(bytes);
    auto id = record_form::read_container_id(r);
    ASSERT_FALSE(id.has_value()) << c.hex;
    EXPECT_TRUE(id.error().is(c.want)) << c.hex << ": " << id.error().to_string();
  }
}

TEST(RecordForm, InternalStrings) {
  auto bytes = hex("03616263");
  Reader r(bytes);
  auto s = record_form::read_internal_string(r).value();
  EXPECT_EQ(s.as_str(), "abc");
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(encode(InternalString("a-long-name")), "0b612d6c6f6e672d6e616d65");
  // The first declares four bytes and holds two; in the second, c3 needs a continuation byte and
  // 28 is not one.
  for (const char* bad : {"046162", "02c328"}) {
    auto b = hex(bad);
    Reader rr(b);
    EXPECT_FALSE(record_form::read_internal_string(rr).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk_common
