/*
 * Reads and extends a log of checksummed records. `read` walks from the first byte and stops at
 * the first record it can't accept, leaving in `good` the offset where the accepted ones end.
 * `append` takes such an offset, cuts the file there and writes the next record at that point. The
 * two share only the record layout and `check_of`, so a change to either has to suit both.
 */
#include "notes/update_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/records_io.h"
#include "base/store.h"
#include "support/blake3.h"

namespace qiv_p2p_notes::update_log {

namespace fs = std::filesystem;

namespace {

// Length and check come before the payload, so a 5-byte payload takes 17 bytes.
constexpr std::size_t kHead = 4 + 8;

struct Closing {
  int fd;
  ~Closing() {
    if (fd >= 0) ::close(fd);
  }
};

void check_of(std::span<const std::uint8_t> bytes, std::uint8_t out[8]) {
  const auto digest = support::blake3(bytes);
  std::memcpy(out, digest.data(), 8);
}

}  // namespace

std::uint64_t record_size(std::size_t bytes) { return kHead + bytes; }

support::Result<Read> read(const fs::path& path) {
  Read out;
  auto whole = qiv_p2p_base::records::read_whole(path);
  if (!whole) {
    if (whole.error() == std::errc::no_such_file_or_directory) return out;
    return support::fail(qiv_p2p_base::records::read_error(whole.error()));
  }
  const std::string& bytes = *whole;
  std::size_t at = 0;
  // `at` never passes the size, so this subtraction can't wrap.
  while (bytes.size() - at >= kHead) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::uint64_t length = std::uint64_t{head[0]} | std::uint64_t{head[1]} << 8 |
                                 std::uint64_t{head[2]} << 16 | std::uint64_t{head[3]} << 24;
    // Compares with what is left instead of adding to `at`: in a 40-byte file at offset 17, a
    // length of 12 is refused because 11 bytes follow the head.
    if (length > bytes.size() - at - kHead) break;  // cut short
    std::uint8_t check[8];
    check_of(std::span(head + kHead, length), check);
    if (std::memcmp(check, head + 4, 8) != 0) {
      // The last record may be one whose bytes a kill kept from the disk;
      // one with more behind it was whole once.
      out.damaged = at + kHead + length < bytes.size();
      break;
    }
    out.records.emplace_back(bytes.data() + at + kHead, length);
    at += kHead + length;
  }
  out.good = at;
  return out;
}

support::Status append(const fs::path& path, std::uint64_t good, std::span<const std::uint8_t> bytes) {
  // The length field has 32 bits; a larger size would be stored wrapped.
  if (bytes.size() > 0xffffffffu) return support::fail(support::Error::from_errno(EFBIG));
  std::error_code ec;
  // Has to be asked before the open, which creates the file.
  const bool fresh = !fs::exists(path, ec);
  Closing file{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  if (file.fd < 0) return support::fail(support::Error::from_errno(errno));
  std::string record(kHead, '\0');
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // Lowest byte first: a length of 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(length >> (8 * i));
  check_of(bytes, reinterpret_cast<std::uint8_t*>(record.data() + 4));
  record.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The open leaves the position at 0, so without the seek the record would overwrite the first
  // one.
  auto written = ::ftruncate(file.fd, static_cast<off_t>(good)) == 0 &&
                         ::lseek(file.fd, static_cast<off_t>(good), SEEK_SET) >= 0
                     ? qiv_p2p_base::records::write_all(file.fd, record)
                     : support::fail(support::Error::from_errno(errno));
  if (written) written = qiv_p2p_base::store::flush_file(file.fd);
  // A new file's folder entry needs its own flush, or the log could vanish in a crash.
  if (written && fresh) written = qiv_p2p_base::store::flush_folder(path.parent_path());
  if (!written) {
    // Whatever part of the record reached the file goes again, so the next
    // record follows the last one reported saved.
    (void)::ftruncate(file.fd, static_cast<off_t>(good));
    return written;
  }
  return {};
}

}  // namespace qiv_p2p_notes::update_log
