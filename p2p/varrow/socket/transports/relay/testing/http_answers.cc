/*
 * Builds whole HTTP/1.1 answers as strings, choosing between 200 and 404 by the request line
 * alone.
 */
#include "varrow/socket/transports/relay/testing/http_answers.h"

namespace varrow::socket::transports::relay::testing {

namespace {

std::string answer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::string plain_answer(std::string_view head) {
  // A head without a line break is taken whole. The space or question mark required after the path
  // leaves "/pinger" at 404.
  std::string_view line = head.substr(0, head.find("\r\n"));
  // "GET /ping HTTP/1.1", the path possibly with a query.
  if (line.starts_with("GET /ping ") || line.starts_with("GET /ping?")) return answer("200 OK", "pong");
  return answer("404 Not Found", "");
}

}  // namespace varrow::socket::transports::relay::testing
