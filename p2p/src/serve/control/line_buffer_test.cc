#include "serve/control/line_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv_p2p::serve {
namespace {

// However the bytes come (one long line in small pieces, many short lines
// in one piece, lines cut across pieces), each byte is searched and copied
// a bounded number of times, and the lines come out as they went in.
TEST(LineBuffer, WorkStaysInProportionToTheInput) {
  struct Case {
    const char* name;
    std::size_t line, lines, piece;
  };
  const Case cases[] = {
      {"one long line in small pieces", 8u << 20, 1, 4096},
      {"many short lines in one piece", 9, 1u << 20, std::size_t{10} << 20},
      {"lines cut across pieces", 700, 20'000, 1000},
  };
  for (const auto& c : cases) {
    std::string input;
    for (std::size_t i = 0; i < c.lines; ++i) input += std::string(c.line, 'a' + static_cast<char>(i % 26)) + "\n";
    LineBuffer buffer;
    std::size_t got = 0;
    auto drain = [&] {
      while (buffer.ready()) {
        auto line = buffer.take();
        ASSERT_TRUE(line) << c.name;
        if (!*line) return;
        ASSERT_EQ(**line, std::string(c.line, 'a' + static_cast<char>(got % 26))) << c.name;
        ++got;
      }
    };
    for (std::size_t at = 0; at < input.size(); at += c.piece) {
      buffer.add(std::string_view(input).substr(at, c.piece));
      drain();
    }
    buffer.end();
    drain();
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_LE(buffer.work(), 8 * input.size()) << c.name;
  }
}

TEST(LineBuffer, ALastLineWithoutAFeedAndTheLongestLine) {
  LineBuffer buffer;
  buffer.add("one\r\ntwo");
  ASSERT_TRUE(buffer.ready());
  EXPECT_EQ(buffer.take().value(), std::optional<std::string>("one"));
  EXPECT_FALSE(buffer.ready());
  buffer.end();
  ASSERT_TRUE(buffer.ready());
  EXPECT_EQ(buffer.take().value(), std::optional<std::string>("two"));
  EXPECT_EQ(buffer.take().value(), std::nullopt);

  LineBuffer endless;
  endless.add(std::string(kMaxLine + 1, 'x'));
  ASSERT_TRUE(endless.ready());
  auto refused = endless.take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLineTooLong);
}

}  // namespace
}  // namespace qiv_p2p::serve
