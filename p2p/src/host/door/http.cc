/*
 * The Request accessors cut views out of the target, so those views last only while the target
 * stays unchanged; the two makers each build a whole answer.
 */
#include "host/door/http.h"

#include <fmt/format.h>

#include "support/encoding.h"

namespace qiv_p2p_host::door {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // With no "?" find gives npos, and substr then keeps the whole target.
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  // A target ending in "?" has an empty query, which is not the same as none.
  return std::string_view(target).substr(q + 1);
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
  // The size is taken before the page is moved away, and it stands for HEAD too.
  r.fields.add("content-length", std::to_string(page.size()));
  if (method != "HEAD") r.whole = std::move(page);
  return r;
}

}  // namespace qiv_p2p_host::door
