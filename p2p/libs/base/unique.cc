#include "base/unique.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "support/blake3.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_p2p_base::unique {

namespace {

constexpr std::string_view kPartEnd = ".qiv-part";
// Room kept for the " (n)" a numbered candidate adds.
constexpr std::size_t kNumberRoom = 12;
// A stem cut shorter than this is numbered as a whole name instead.
constexpr std::size_t kShortestStem = 16;

// The longest beginning of UTF-8 `text` of at most `size` bytes that ends
// between characters.
std::string_view cut(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

std::string numbered(std::string_view name, std::uint64_t n) {
  if (n == 0) return std::string(name);
  // A leading dot starts a hidden name, not an extension.
  std::string_view stem = name, ext;
  bool has_ext = false;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    has_ext = true;
  }
  std::string whole_stem = support::utf8_lossy(stem);
  std::string tail = fmt::format(" ({}){}{}", n, has_ext ? "." : "", support::utf8_lossy(ext));
  if (whole_stem.size() + tail.size() <= kNameMax) return whole_stem + tail;
  if (has_ext && tail.size() + kShortestStem > kNameMax) {
    whole_stem = support::utf8_lossy(name);
    tail = fmt::format(" ({})", n);
  }
  return std::string(cut(whole_stem, kNameMax - tail.size())) + tail;
}

std::string part_name(std::string_view name) {
  if (1 + name.size() + kPartEnd.size() + kNumberRoom <= kNameMax)
    return fmt::format(".{}{}", name, kPartEnd);
  const auto digest = support::blake3(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  const std::string mark = "~" + support::hex_encode(std::span<const std::uint8_t>(digest).first(8));
  const std::size_t room = kNameMax - 1 - mark.size() - kPartEnd.size() - kNumberRoom;
  return fmt::format(".{}{}{}", cut(name, room), mark, kPartEnd);
}

bool is_part_name(std::string_view entry) {
  return entry.size() > 1 + kPartEnd.size() && entry.starts_with('.') && entry.ends_with(kPartEnd);
}

support::Result<std::filesystem::path> unique(const std::filesystem::path& folder,
                                              std::string_view name) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path candidate = folder / numbered(name, n);
    int fd = -1;
    do {
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(support::Error::from_errno(errno));
  }
}

namespace {

// One move that refuses to replace: renameat2's no-replace flag, or where
// the file system lacks it, a hard link (which never replaces; files only)
// and the removal of the old name. False when the target exists.
support::Result<bool> move_if_free(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  while (true) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EINTR) continue;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(support::Error::from_errno(errno));
    break;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(support::Error::from_errno(errno));
  }
  if (::unlink(from.c_str()) != 0) return std::unexpected(support::Error::from_errno(errno));
  return true;
}

}  // namespace

support::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& folder,
                                                         std::string_view name) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path to = folder / numbered(name, n);
    QIV_TRY(bool moved, move_if_free(from, to));
    if (moved) return to;
  }
}

}  // namespace qiv_p2p_base::unique
