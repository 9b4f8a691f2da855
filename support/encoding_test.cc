/*
 * Pins the encodings to known strings, the exact kind and position of decoding faults, and the
 * limits of the ASCII text helpers. Round trips over generated bytes cover all four base32
 * alphabets.
 */
#include "support/encoding.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Hex, RoundTripAndCases) {
  Bytes b = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "009fabff");
  EXPECT_EQ(hex_decode("009FABff").value(), b);
  // The first upper-case letter is the F at index 3; the digits before it pass in either mode.
  EXPECT_EQ(hex_decode("009FABff", true).error(), (DecodeError{DecodeError::Kind::Symbol, 3}));
  EXPECT_EQ(hex_decode("abc").error().to_string(), "invalid length at 2");
  EXPECT_EQ(hex_decode("zz").error().to_string(), "invalid symbol at 0");
}

struct Vector {
  std::string_view plain;
  std::string_view upper;  // RFC 4648 section 10, padding removed
  std::string_view hex;
};

TEST(Base32, Rfc4648Vectors) {
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "MY", "co"},
      {"fo", "MZXQ", "cpng"},
      {"foo", "MZXW6", "cpnmu"},
      {"foob", "MZXW6YQ", "cpnmuog"},
      {"fooba", "MZXW6YTB", "cpnmuoj1"},
      {"foobar", "MZXW6YTBOI", "cpnmuoj1e8"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(base32_encode(as_bytes(v.plain), Base32::Rfc4648Upper), v.upper);
    // The lower-case form is derived from the upper-case vector, as the two alphabets differ in
    // case alone.
    EXPECT_EQ(base32_encode(as_bytes(v.plain), Base32::Rfc4648Lower), ascii_lower(v.upper));
    EXPECT_EQ(base32_encode(as_bytes(v.plain), Base32::HexLower), v.hex);
    auto back = base32_decode(v.upper, Base32::Rfc4648Upper);
    ASSERT_TRUE(back) << v.upper;
    EXPECT_EQ(as_text(*back), v.plain);
    EXPECT_EQ(as_text(base32_decode(v.hex, Base32::HexLower).value()), v.plain);
  }
}

TEST(Base32, DecodeFaults) {
  // Lengths 1, 3 and 6 (mod 8) are produced by no encoding.
  EXPECT_EQ(base32_decode("MZX", Base32::Rfc4648Upper).error(), (DecodeError{DecodeError::Kind::Length, 2}));
  // Six symbols hold 30 bits, leaving 6 spare, so the length is refused before the "=" is looked
  // at. The next case has 8 symbols, a valid length, and so reaches the "=" at index 6.
  EXPECT_EQ(base32_decode("MZXW6=", Base32::Rfc4648Upper).error().kind, DecodeError::Kind::Length);
  EXPECT_EQ(base32_decode("MZXW6Y=B", Base32::Rfc4648Upper).error(), (DecodeError{DecodeError::Kind::Symbol, 6}));
  EXPECT_EQ(base32_decode("mzxq", Base32::Rfc4648Upper).error(), (DecodeError{DecodeError::Kind::Symbol, 0}));
  // "MZ" decodes to one byte; "M3" has a non-zero unused bit.
  EXPECT_EQ(base32_decode("M3", Base32::Rfc4648Upper).error(), (DecodeError{DecodeError::Kind::Trailing, 1}));
  EXPECT_EQ(base32_decode("M3", Base32::Rfc4648Upper).error().to_string(), "non-zero trailing bits at 1");
}

TEST(Base32, ZBase32) {
  // Known z-base-32 forms: one zero byte, and the 0xf0 pattern from the format's description.
  Bytes zero = {0x00};
  // Eight bits need two symbols; the second holds 3 data bits and 2 zero bits.
  EXPECT_EQ(base32_encode(zero, Base32::ZBase32), "yy");
  Bytes f0bf = {0xf0, 0xbf, 0xc7};
  // The 24 bits split into 11110 00010 11111 11100 0111, the last padded to 01110: indexes 30, 2,
  // 31, 28 and 14.
  EXPECT_EQ(base32_encode(f0bf, Base32::ZBase32), "6n9hq");
  EXPECT_EQ(base32_decode("6n9hq", Base32::ZBase32).value(), f0bf);
}

TEST(Base32, LongRandomRoundTrip) {
  Bytes b(1000);
  // The odd multiplier makes the low byte run through all 256 values before it repeats, and the
  // data is the same on every run.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto a : {Base32::Rfc4648Lower, Base32::Rfc4648Upper, Base32::HexLower, Base32::ZBase32}) {
    // These sizes leave 0, 1, 2 or 3 bytes past a multiple of 5, so both full and partial last
    // groups occur.
    for (std::size_t n : {1u, 31u, 32u, 33u, 1000u}) {
      Bytes part(b.begin(), b.begin() + n);
      EXPECT_EQ(base32_decode(base32_encode(part, a), a).value(), part);
    }
  }
}

TEST(AsciiText, CaseBlindEqualityTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequal("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("host", "hosts"));
  // Each pair differs by 32, just as letter cases do, so folding without a range check would
  // wrongly call them equal.
  EXPECT_FALSE(ascii_iequal("@[", "`{"));  // one letter-case step past A..Z
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // É and é stay apart
  EXPECT_TRUE(ascii_iequal("\xC3\xA9x", "\xC3\xA9X"));
}

TEST(AsciiText, TrimTakesCSpaceFromBothEndsOnly) {
  // The blank between the letters stays, since trimming stops at the first other character from
  // each side.
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
  // No-break space (U+00A0) and NUL are not ASCII white space.
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x "), "\xC2\xA0x");
  // The explicit length keeps the NUL in the view; a bare literal would end before it.
  EXPECT_EQ(trim_ascii_space(std::string_view("x\0", 2)), std::string_view("x\0", 2));
}

}  // namespace
}  // namespace support
