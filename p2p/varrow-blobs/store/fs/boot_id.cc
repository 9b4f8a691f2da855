/*
 * Fetches the kernel's boot identifier in two steps: the platform reader gives the file's raw text
 * or nothing, and the outer function cuts the whitespace around it.
 */
#include "varrow-blobs/store/fs/boot_id.h"

#include <fstream>
#include <iterator>

#include "support/utf8.h"

namespace varrow_blobs::store::fs::boot_id {

namespace platform {
std::optional<std::string> current() {
  std::ifstream in("/proc/sys/kernel/random/boot_id", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[64];
  // The value is a 36-character UUID; refuse anything implausibly long.
  in.read(buf, sizeof buf);
  text.assign(buf, static_cast<std::size_t>(in.gcount()));
  // The read asks for 64 bytes, so end of file is set only if fewer came; a value that fills the
  // buffer is refused.
  if (!in.eof() || !support::is_utf8(text)) return std::nullopt;
  return text;
}
}  // namespace platform

std::optional<std::string> current() {
  auto raw = platform::current();
  if (!raw) return std::nullopt;
  const auto space = " \t\r\n\v\f";
  auto b = raw->find_first_not_of(space);
  if (b == std::string::npos) return std::nullopt;
  auto e = raw->find_last_not_of(space);
  return raw->substr(b, e - b + 1);
}

}  // namespace varrow_blobs::store::fs::boot_id
