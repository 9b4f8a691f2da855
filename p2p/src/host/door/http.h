// The home door's HTTP messages: header fields, streamed bodies, requests
// and answers, and the two answer makers the routing uses for texts and
// pages. Framing on the wire is the connection's (connection.h); these are
// plain values.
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

#include "support/error.h"

namespace qiv_p2p_host::door {

template <class T>
using Task = boost::asio::awaitable<T>;

// Header fields in order; names compared without ASCII case.
class Fields {
 public:
  struct Field {
    std::string name, value;
  };

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of `name` when every byte of it is a tab or visible
  // ASCII; a value with any other byte counts as absent.
  std::optional<std::string_view> visible(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of the name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& list() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Without HTTP's optional white space (blanks and tabs) at both ends.
std::string_view trim_blanks(std::string_view text);

// A body read piece by piece.
class Body {
 public:
  virtual ~Body() = default;
  // The next bytes into `room` (never more than fits); 0 at the end.
  virtual Task<support::Result<std::size_t>> read(std::span<char> room) = 0;
  // The number of bytes still to come, when known.
  virtual std::optional<std::uint64_t> length() const = 0;
};

// A body with nothing in it.
std::unique_ptr<Body> no_body();

struct Request {
  std::string method;
  std::string target = "/";
  Fields fields;
  std::unique_ptr<Body> body = no_body();

  // The target's path ("/" when empty) and query (after "?"), not decoded.
  std::string_view path() const;
  std::optional<std::string_view> query() const;
};

struct Response {
  unsigned status = 200;
  Fields fields;
  // The body: `stream` when set, else `whole`. A "content-length" field
  // set by the maker stands (a HEAD answer gives the length of a body it
  // does not send).
  std::string whole;
  std::unique_ptr<Body> stream;
};

// The status's reason phrase ("OK", "Not Found", ...).
std::string_view reason(unsigned status);

// The text and a line feed as "text/plain; charset=utf-8".
Response plain(unsigned status, std::string_view text);
// A page as "text/html; charset=utf-8" with its length; no body for HEAD.
Response html(std::string page, std::string_view method);

}  // namespace qiv_p2p_host::door
