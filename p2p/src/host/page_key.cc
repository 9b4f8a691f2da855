/*
 * Makes the key that a page has to show for the API, and checks requests for it. The first call of
 * `page_key` draws the key and writes it to a file in the home folder; later calls return the same
 * text, so a key lasts as long as the process. A request may bring it in a header or in the query,
 * and either is enough. The remaining functions work on targets: which need the key, how to take
 * it out, and how to decode their text.
 */
#include "host/page_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/stamp.h"
#include "base/store.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::host {

namespace {

using support::ascii_iequal;
using support::trim_ascii_space;

// 32 random bytes become 64 hex digits. A failed write is only logged: the key still works within
// this process, but nobody can read it from the file.
std::string make_key() {
  std::array<std::uint8_t, 32> bytes{};
  support::random_bytes(bytes);
  std::string key = support::hex_encode(bytes);
  support::wipe(bytes);
  if (auto written = write_page_key(key); !written)
    support::log::print_err(
               "{} the page key couldn't be written ({}): the person's pages can't use the API\n",
               qiv_p2p_base::stamp::stamp(), written.error().to_string());
  return key;
}

// Equal length and bytes, in a time that does not depend on where a wrong
// candidate differs.
bool same_key(std::string_view candidate, std::string_view key) {
  // Also keeps key[i] below within range.
  if (candidate.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    diff |= static_cast<unsigned char>(candidate[i] ^ key[i]);
  // Keep the compiler from ending the loop at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

// The first header of that name decides, even if a later one would match. Lines may end in LF
// alone.
std::optional<std::string_view> header_candidate(std::string_view head) {
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequal(trim_ascii_space(line.substr(0, colon)), "x-brannoc-key"))
      return trim_ascii_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Returns the raw text, not percent-decoded; "qivk=" gives an empty candidate, which fails on its
// length.
std::optional<std::string_view> query_candidate(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("qivk=")) return piece.substr(5);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

const std::string& page_key() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static const std::string key = make_key();
  return key;
}

support::Status write_page_key(std::string_view key) {
  std::filesystem::path folder = qiv_p2p_base::store::home();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()));
  // Mode 0600: only the owner may read the key.
  return qiv_p2p_base::store::write_whole(folder / "page-key", key, 0600);
}

bool needs_page_key(std::string_view target) {
  // The query is cut off first, so "/events?x" still counts as "/events".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  return path.starts_with("/api/") || path == "/events" || path == "/do";
}

bool has_page_key(std::string_view head, std::string_view target) {
  auto header = header_candidate(head);
  auto query = query_candidate(target);
  const std::string& key = page_key();
  // Both candidates are checked on their own, so a wrong header doesn't spoil a right query.
  bool by_header = header && same_key(*header, key);
  bool by_query = query && same_key(*query, key);
  return by_header || by_query;
}

// "/a?x=1&qivk=k&y=2" becomes "/a?x=1&y=2", and "/a?qivk=k" becomes "/a" without the question
// mark.
std::string without_page_key(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string_view path = target.substr(0, q);
  std::string_view query = target.substr(q + 1);
  std::string kept;
  bool any = false;
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.starts_with("qivk=")) {
      if (any) kept += '&';
      kept += piece;
      any = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!any) return std::string(path);
  return fmt::format("{}?{}", path, kept);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%') {
      // An escape that doesn't decode to one byte stays as written: "%zz" is kept, while "a%20b+c"
      // gives "a b c".
      if (auto byte = support::hex_decode(text.substr(i + 1, 2)); byte && byte->size() == 1) {
        bytes += static_cast<char>((*byte)[0]);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Repaired only at the end, because a character may span several escapes, as "%C3%A9" does.
  return support::utf8_lossy(bytes);
}

}  // namespace qiv_p2p::host
