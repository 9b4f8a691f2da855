/*
 * Drives write_response into a sink that records each write, so a test can check both the bytes on
 * the wire and how they were split. A scripted body supplies its pieces in order and, if asked, an
 * error after the last one. Each response runs to its end on an io_context of its own; the tests
 * then compare the recorded writes and the returned status with literal HTTP/1.1 text.
 */
#include "base/http_response.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "support/async/testing/run.h"

namespace qiv_p2p_base::http {
namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

// A body of given pieces; fails after them when `fail_at_end`.
class Pieces final : public Body {
 public:
  Pieces(std::vector<std::string> pieces, bool known, bool fail_at_end)
      : pieces_(std::move(pieces)), known_(known), fail_(fail_at_end) {}
  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    // After the last piece a count of zero marks the end of the body, unless a failure was asked
    // for.
    if (next_ == pieces_.size()) {
      if (fail_) co_return support::fail("the disk went");
      co_return std::size_t{0};
    }
    const std::string& piece = pieces_[next_++];
    // One call hands out one whole piece, so it has to fit the reader's room.
    EXPECT_LE(piece.size(), room.size());
    std::copy(piece.begin(), piece.end(), room.begin());
    co_return piece.size();
  }
  std::optional<std::uint64_t> length() const override {
    if (!known_) return std::nullopt;
    // Counts only what is still unread: 5 for "abc" and "de", 2 after the first read.
    std::uint64_t left = 0;
    for (std::size_t i = next_; i < pieces_.size(); ++i) left += pieces_[i].size();
    return left;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool known_, fail_;
};

struct Written {
  std::vector<std::string> writes;
  support::Status status;
};

Written write(Response& response, Sending sending) {
  boost::asio::io_context ioc;
  Written out;
  // The closure is a temporary that lives to the end of this statement, so the coroutine may use
  // its captures until run returns.
  out.status = support::async::testing::run(
      ioc, [&]() -> Task<support::Status> {
        WriteAll sink = [&out](std::string_view bytes) -> Task<support::Status> {
          out.writes.emplace_back(bytes);
          co_return support::Status();
        };
        co_return co_await write_response(sink, response, sending);
      }());
  return out;
}

std::string joined(const Written& w) {
  std::string all;
  for (const auto& piece : w.writes) all += piece;
  return all;
}

TEST(HttpResponse, FieldsKeepTheirOrderAndCasingAndSmallAnswersGoInOneWrite) {
  Response r;
  r.status = 413;
  r.fields.add("Content-Type", "text/plain");
  r.fields.add("x-Mixed", "1");
  // set drops the earlier line whatever its casing and adds the new one at the end, behind
  // x-Mixed.
  r.fields.set("content-type", "text/html");
  r.whole = "body";
  auto w = write(r, {});
  ASSERT_TRUE(w.status);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], "HTTP/1.1 413 Content Too Large\r\nx-Mixed: 1\r\ncontent-type: text/html\r\n\r\nbody");

  Response unnamed;
  // A status without a known reason phrase keeps the space after its number.
  unnamed.status = 299;
  EXPECT_EQ(head_of(unnamed), "HTTP/1.1 299 \r\n\r\n");

  auto head_only = write(r, {.body = false});
  EXPECT_EQ(joined(head_only), head_of(r));
}

TEST(HttpResponse, ALargeWholeBodyFollowsItsHeadUncopied) {
  Response r;
  r.whole = std::string(200 * 1024, 'x');
  auto w = write(r, {});
  ASSERT_TRUE(w.status);
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0], "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(w.writes[1], r.whole);
}

TEST(HttpResponse, StreamsPlainOrInChunksAndCutShortOnAFailedRead) {
  struct Case {
    bool known, chunked, fail;
    std::string wire;
  };
  // A failed read leaves out the closing "0" chunk, so a receiver can tell that the body is
  // incomplete.
  const Case cases[] = {
      {true, false, false, "HTTP/1.1 200 OK\r\n\r\nabcde"},
      {false, true, false, "HTTP/1.1 200 OK\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {false, true, true, "HTTP/1.1 200 OK\r\n\r\n3\r\nabc\r\n2\r\nde\r\n"},
      {true, false, true, "HTTP/1.1 200 OK\r\n\r\nabcde"},
  };
  for (const auto& c : cases) {
    Response r;
    r.stream = std::make_unique<Pieces>(std::vector<std::string>{"abc", "de"}, c.known, c.fail);
    auto w = write(r, {.chunked = c.chunked});
    EXPECT_EQ(joined(w), c.wire) << c.chunked << c.fail;
    EXPECT_EQ(w.status.has_value(), !c.fail) << c.chunked << c.fail;
    if (c.fail) {
      EXPECT_EQ(w.status.error().to_string(), "the answer's body failed: the disk went");
    }
  }
}

}  // namespace
}  // namespace qiv_p2p_base::http
