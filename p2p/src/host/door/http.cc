#include "host/door/http.h"

#include <fmt/format.h>

#include "support/encoding.h"

namespace qiv_p2p_host::door {

namespace {

class Empty final : public Body {
 public:
  Task<support::Result<std::size_t>> read(std::span<char>) override { co_return std::size_t{0}; }
  std::optional<std::uint64_t> length() const override { return 0; }
};

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> Fields::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (support::ascii_iequal(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::optional<std::string_view> Fields::visible(std::string_view name) const {
  auto value = get(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

void Fields::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Fields::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Fields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return support::ascii_iequal(f.name, name); });
}

std::unique_ptr<Body> no_body() {
  return std::make_unique<Empty>();
}

std::string_view Request::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Response plain(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.fields.add("content-type", "text/plain; charset=utf-8");
  r.whole = fmt::format("{}\n", text);
  return r;
}

Response html(std::string page, std::string_view method) {
  Response r;
  r.fields.add("content-type", "text/html; charset=utf-8");
  r.fields.add("content-length", std::to_string(page.size()));
  if (method != "HEAD") r.whole = std::move(page);
  return r;
}

}  // namespace qiv_p2p_host::door
