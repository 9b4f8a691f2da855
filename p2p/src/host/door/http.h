// The home door's HTTP messages: requests, and the two answer makers the
// routing uses for texts and pages. Answers are the node's shared ones
// (base/http_response.h); framing on the wire is the connection's
// (connection.h). These are plain values.
//
// Thread-safety: values, used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_response.h"
#include "support/error.h"

namespace qiv_p2p_host::door {

template <class T>
using Task = boost::asio::awaitable<T>;

// Answers, their fields and bodies: the node's shared ones.
using qiv_p2p_base::http::Body;
using qiv_p2p_base::http::Fields;
using qiv_p2p_base::http::no_body;
using qiv_p2p_base::http::Response;

// Without HTTP's optional white space (blanks and tabs) at both ends.
std::string_view trim_blanks(std::string_view text);

struct Request {
  std::string method;
  std::string target = "/";
  Fields fields;
  std::unique_ptr<Body> body = no_body();

  // The target's path ("/" when empty) and query (after "?"), not decoded.
  std::string_view path() const;
  std::optional<std::string_view> query() const;
};

// The text and a line feed as "text/plain; charset=utf-8".
Response plain(unsigned status, std::string_view text);
// A page as "text/html; charset=utf-8" with its length; no body for HEAD.
Response html(std::string page, std::string_view method);

}  // namespace qiv_p2p_host::door
