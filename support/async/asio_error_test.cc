// Which accept failures end a listener: only those that say the listening
// descriptor is no longer one; a connection's own network error, or a
// shortage of a moment, leaves it accepting.
#include "support/async/asio_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace support::async {
namespace {

TEST(AcceptFailures, OnlyABrokenListeningDescriptorEndsTheListener) {
  struct Case {
    int value;
    bool goes_on;
  };
  const Case cases[] = {
      {EBADF, false},       {EINVAL, false},     {ENOTSOCK, false},     {EMFILE, true},
      {ENFILE, true},       {ENOBUFS, true},     {ENOMEM, true},        {ECONNABORTED, true},
      {EINTR, true},        {EAGAIN, true},      {ENETDOWN, true},      {EPROTO, true},
      {EHOSTUNREACH, true}, {ENOPROTOOPT, true}, {EHOSTDOWN, true},     {ENONET, true},
      {EOPNOTSUPP, true},   {ENETUNREACH, true}, {EPERM, true},         {ETIMEDOUT, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transient_accept_error(boost::system::error_code(c.value, boost::system::system_category())),
              c.goes_on)
        << c.value;
  // An error of another kind than the system's is not an accept's.
  EXPECT_FALSE(transient_accept_error(boost::asio::error::make_error_code(boost::asio::error::eof)));
}

}  // namespace
}  // namespace support::async
