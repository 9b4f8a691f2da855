/*
 * Moves whole byte strings between files and memory with plain system calls, and turns JSON into
 * text. Interrupted calls are repeated, and short reads and writes continue until the end.
 * Failures come back as the system's error number, which the caller words or wraps.
 */
#include "base/records_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qiv_p2p_base::records {

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may set errno itself.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

support::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::fail(support::Error::from_errno(errno));
    // Without this a write that accepts nothing would repeat forever.
    if (n == 0) return support::fail("failed to write whole buffer");
    // Of 10 bytes with 4 accepted, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

support::Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return support::fail(support::Error::from_errno(errno));
  return {};
}

support::Error read_error(std::error_code ec) { return support::Error::from_errno(ec.value()); }

std::string indented(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string compact(const nlohmann::json& value) {
  // An indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qiv_p2p_base::records
