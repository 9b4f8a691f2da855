/*
 * Checks kind_of on error chains built by hand, then the text forms of Failed and Kind. The table
 * sets explicit kinds against kinds implied by a code, at different depths of a chain, so that the
 * order of kind_of's two passes shows in the results.
 */
#include "base/failed.h"

#include <gtest/gtest.h>

#include "varrow/quic/error.h"

namespace qiv_p2p_base::failed {
namespace {

// A classified category that gives no kind for some of its codes.
class QuietCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "test-quiet"; }
  std::string message(int) const override { return "quiet"; }
  // An empty answer must make kind_of go on to the next link, not settle on Other.
  std::optional<Kind> kind_of(int) const override { return std::nullopt; }
};
// An error_code refers to its category by address, so the category has to outlive the errors made
// from it.
const QuietCategory quiet_category;

// The QUIC transport's own outcome codes; failed_endpoint_test.cc gets the
// same errors from real endpoints.
support::Error closed(varrow::quic::ConnectionError c) {
  return support::Error(make_error_code(c));
}

TEST(Failed, KindOfChains) {
  struct Case {
    const char* what;
    support::Error error;
    Kind kind;
  };
  // The last two rows pin the search order. A quiet code outside LocallyClosed gives no kind, so
  // the inner code decides: NotStarted. TimedOut around a Failed would imply NotReachable, but the
  // whole chain is searched for an explicit kind first, which gives Cancelled.
  const Case cases[] = {
      {"failed under two contexts",
       support::Error(Failed::wrong_code("bad code")).context("pairing").context("join"),
       Kind::WrongCode},
      {"plain message", support::Error("no such device"), Kind::Other},
      {"bare time-out", support::Error(support::CommonError::TimedOut), Kind::NotReachable},
      {"time-out under context", support::Error(support::CommonError::TimedOut).context("dialing"),
       Kind::NotReachable},
      {"cancelled code implies nothing", support::Error(support::CommonError::Cancelled),
       Kind::Other},
      {"peer application close", closed(varrow::quic::ConnectionError::ApplicationClosed),
       Kind::Refused},
      {"local close", closed(varrow::quic::ConnectionError::LocallyClosed), Kind::NotStarted},
      {"connection timed out", closed(varrow::quic::ConnectionError::TimedOut), Kind::NotReachable},
      {"reset", closed(varrow::quic::ConnectionError::Reset), Kind::NotReachable},
      {"closed by the peer's transport", closed(varrow::quic::ConnectionError::ConnectionClosed),
       Kind::NotReachable},
      {"unclassified category", support::Error(std::make_error_code(std::errc::io_error)),
       Kind::Other},
      {"first classifying link decides",
       support::Error(std::error_code(1, quiet_category))
           .caused_by(closed(varrow::quic::ConnectionError::LocallyClosed)),
       Kind::NotStarted},
      {"failed inside wins over a code outside",
       support::Error(support::CommonError::TimedOut).caused_by(Failed::cancelled("stopped")),
       Kind::Cancelled},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the others; `what` names the row.
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.error), c.kind) << c.what;
}

TEST(Failed, MessageAndForms) {
  // Goes through the rvalue conversion to support::Error, which moves the text out of the
  // temporary.
  support::Error e = Failed::not_reachable("the device is offline");
  EXPECT_EQ(e.to_string(), "the device is offline");
  EXPECT_TRUE(e.causes().empty());
  // The reason is printed in debug form, quoted and with its inner quotation marks escaped.
  EXPECT_EQ(fmt::format("{}", Failed{Kind::WrongCode, "wrong \"code\""}),
            "Failed { kind: WrongCode, why: \"wrong \\\"code\\\"\" }");
  EXPECT_EQ(fmt::format("{}", Kind::NotStarted), "NotStarted");
}

}  // namespace
}  // namespace qiv_p2p_base::failed
