#include "base/give.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/give_page_template.h"
#include "base/records_io.h"
#include "base/store.h"
#include "support/encoding.h"

namespace qiv_p2p_base::give {

namespace {

using support::trim_ascii_space;

// The product's release key.
constexpr std::string_view kReleaseKey =
    "Brannoc release key (ECDSA P-256, DER SubjectPublicKeyInfo, Base64)\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEgz4Zz80Aq0+mFfp8Q16J+XLxmugO9D6fzmGqYx4DIKamTejIc3XLLOVH32XbWGlN+Yz9EcQoiWgJDi5h5neJjg==\n"
    "SHA-256 of the DER key\n"
    "2368c38681fb95dde4ec9a6b43baeb08ed48fd9ce49837bdb80a0e95878a2818\n";

// Line `index` (from 0) of the block, or empty when it has fewer lines.
std::string_view line(std::string_view block, std::size_t index) {
  for (std::size_t i = 0;; ++i) {
    auto end = block.find('\n');
    if (i == index) return block.substr(0, end);
    if (end == std::string_view::npos) return {};
    block.remove_prefix(end + 1);
  }
}

// Every occurrence of `from`, left to right; the inserted text is not looked
// at again for `from`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

// Enough for the page's text and attribute places: ">" and "'" never end
// either there.
std::string escape(std::string_view s) {
  std::string out(s);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// A JSON string literal for the page's script: "<", ">" and "&" are
// written as escapes, so no text can end the script element or start
// markup, and a backslash or quotation mark in the text stays inside.
std::string script_literal(std::string_view s) {
  std::string out = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  replace_all(out, "<", "\\u003c");
  replace_all(out, ">", "\\u003e");
  replace_all(out, "&", "\\u0026");
  return out;
}

bool is_private_v4(const varrow::Ipv4Bytes& o) {
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168);
}

}  // namespace

std::string_view release_key_block() { return kReleaseKey; }

support::Result<std::string> release_key_setting() {
  auto path = store::env_text("QIV_P2P_RELEASE_KEY");
  if (!path) return std::string(kReleaseKey);
  auto bytes = records::read_whole(*path);
  if (!bytes)
    return support::fail(support::Error(fmt::format("the release key {} doesn't read", *path))
                             .caused_by(records::read_error(bytes.error())));
  std::string block(*bytes);
  if (trim_ascii_space(line(block, 1)).empty() || trim_ascii_space(line(block, 3)).size() != 64)
    return support::fail(fmt::format("the release key {} isn't a key block", *path));
  return block;
}

std::string page(const Gift& gift) {
  std::string_view block = gift.key_block.empty() ? release_key_block() : std::string_view(gift.key_block);
  const std::string_view fingerprint = trim_ascii_space(line(block, 3));
  std::string text(detail::kPageTemplate);
  replace_all(text, "{{GIVER}}", escape(gift.giver));
  replace_all(text, "{{CIRCLE}}", escape(gift.circle));
  replace_all(text, "{{FILE}}", escape(gift.file));
  replace_all(text, "{{KEY}}", trim_ascii_space(line(block, 1)));
  replace_all(text, "{{FINGERPRINT}}", fingerprint);
  replace_all(text, "{{FINGERPRINT_START}}", fingerprint.substr(0, 8));
  // Last, so that no text put in before is read again as a placeholder
  // and nothing put in here is.
  replace_all(text, "{{FILE_JSON}}", script_literal(gift.file));
  replace_all(text, "{{KEY_JSON}}", script_literal(trim_ascii_space(line(block, 1))));
  return text;
}

std::optional<varrow::IpAddr> lan_ip(std::span<const varrow::SocketAddr> addrs) {
  for (const auto& a : addrs)
    if (a.is_v4() && is_private_v4(a.ip().v4_octets())) return a.ip();
  for (const auto& a : addrs)
    if (a.is_v4() && a.ip().v4_octets()[0] != 127) return a.ip();
  return std::nullopt;
}

}  // namespace qiv_p2p_base::give
