// The one HTTP/1.1 answer of the node's small web servers (the local page
// host, the home door) and its one writer: a status, header fields in the
// order and casing they were given, and a body held whole or read piece by
// piece. What fields an answer carries (its length, how its connection
// ends) is each server's business; the writer adds none.
//
// Thread-safety: values, used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace qiv_p2p_base::http {

// Header fields in order; names compared without ASCII case, written as
// given.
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
  // Replaces every field of the name with one, at the end.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& list() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A body read piece by piece.
class Body {
 public:
  virtual ~Body() = default;
  // The next bytes into `room` (never more than fits); 0 at the end.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read(std::span<char> room) = 0;
  // The number of bytes still to come, when known.
  virtual std::optional<std::uint64_t> length() const = 0;
};

// A body with nothing in it.
std::unique_ptr<Body> no_body();

struct Response {
  unsigned status = 200;
  Fields fields;
  // The body: `stream` when set, else `whole`.
  std::string whole;
  std::unique_ptr<Body> stream;
};

// The status's reason phrase ("OK", "Not Found", ...); "" for a status
// not named here.
std::string_view reason(unsigned status);

// "HTTP/1.1 STATUS REASON", each field as "name: value", each line ended
// by CR LF, then the empty line.
std::string head_of(const Response& response);

// Writes every byte given, or fails.
using WriteAll = std::function<boost::asio::awaitable<support::Status>(std::string_view bytes)>;

struct Sending {
  // False for an answer with no body (to HEAD, or of a status that has
  // none): the head alone is written.
  bool body = true;
  // The stream in chunks of the transfer coding, ended by the last chunk.
  bool chunked = false;
};

// Writes the head and then the body. A small whole body, or the first
// piece of a stream, leaves in the head's write. Errors: the write's; a
// stream's read, after what came before it was written (the answer is
// cut short).
boost::asio::awaitable<support::Status> write_response(WriteAll write, Response& response, Sending sending = {});

}  // namespace qiv_p2p_base::http
