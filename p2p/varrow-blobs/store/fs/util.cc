/*
 * Makes random temporary names, keeps a bitfield behind a BLAKE3 checksum, writes size records,
 * and flushes or clears files. write_checksummed and read_checksummed_and_truncate share one
 * layout: the second loads the file, empties it, and checks the copy in memory. The file
 * operations return their failures, except that remove_all_files logs them; temp_name aborts the
 * process if it gets no random bytes.
 */
#include "varrow-blobs/store/fs/util.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>

#include "support/blake3.h"
#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::store::fs::util {

namespace {
constexpr std::string_view kTarget = "varrow_blobs::store::fs::util";
}

std::string temp_name() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom draws from the kernel's generator directly, so no generator
  // state is ever shared between threads.
  while (got < bytes.size()) {
    // A call may return fewer bytes than asked or be interrupted by a signal, so `got` tracks how
    // far the array is filled and the loop asks for the rest.
    const ssize_t r = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits plus the 5 characters of ".temp".
  out.reserve(37);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += ".temp";
  return out;
}

support::Status write_checksummed(const std::filesystem::path& path, const Bitfield& bitfield) {
  // Room for the hash, filled in once the payload behind it has been hashed.
  std::vector<std::uint8_t> buf(32, 0);
  const auto payload = bitfield.encode();
  buf.insert(buf.end(), payload.begin(), payload.end());
  const auto hash = support::blake3(std::span(buf).subspan(32));
  std::memcpy(buf.data(), hash.data(), 32);
  QIV_TRY(File f, File::create(path));
  return f.write_all_at(0, buf);
}

support::Result<Bitfield> read_checksummed_and_truncate(const std::filesystem::path& path, bool sync) {
  QIV_TRY(File f, File::open(path, O_RDWR));
  // Read in pieces rather than trusting the length: the file is the store's
  // own but may be anything after a crash or tampering.
  std::vector<std::uint8_t> buf;
  std::array<std::uint8_t, 4096> piece{};
  for (;;) {
    // buf.size() doubles as the file offset of the next piece; a read of 0 bytes is the end.
    QIV_TRY(std::size_t n, f.read_at(buf.size(), piece));
    if (n == 0) break;
    buf.insert(buf.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Done before the checks, so a damaged file is emptied too and the next read finds it marked
  // dirty.
  QIV_TRY_VOID(f.truncate(0));
  if (sync) QIV_TRY_VOID(f.sync_all());
  // An empty file is also shorter than 32 bytes, so this test must come first to keep its own
  // message.
  if (buf.empty()) return support::fail(support::io_error(support::IoKind::InvalidData, "File marked dirty"));
  if (buf.size() < 32) return support::fail(support::io_error(support::IoKind::InvalidData, "File too short"));
  const auto hash = support::blake3(std::span(buf).subspan(32));
  if (std::memcmp(hash.data(), buf.data(), 32) != 0) {
    return support::fail(support::io_error(support::IoKind::InvalidData, "Hash mismatch"));
  }
  auto decoded = Bitfield::decode(std::span(buf).subspan(32));
  if (!decoded) {
    return support::fail(support::io_error(support::IoKind::Other, decoded.error().to_string()));
  }
  return decoded;
}

support::Status SizeInfo::persist(const File& sizes) const {
  std::array<std::uint8_t, 8> le{};
  for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  // One 8-byte entry per 16384-byte group: offset 49252 >> 14 is 3, so the size goes to byte 24.
  return sizes.write_all_at(8 * (offset >> 14), le);
}

support::Status sync_file(const std::filesystem::path& path) {
  // A flush needs no write access, and a folder can be opened only for reading, so sync_dir can
  // share this code.
  QIV_TRY(File f, File::open_read(path));
  return f.sync_all();
}

support::Status sync_dir(const std::filesystem::path& path) { return sync_file(path); }

void remove_all_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    QIV_WARN(kTarget, "failed to read directory {}: {}", dir.string(), ec.message());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = dir / it->path().filename();
    std::error_code st_ec;
    // Follows links: a link to a regular file goes, the link itself.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, st_ec)) || st_ec) continue;
    std::error_code rm_ec;
    // remove returns false without an error when the file is already gone, which needs no warning.
    if (!std::filesystem::remove(path, rm_ec) && rm_ec) {
      QIV_WARN(kTarget, "failed to remove file {}: {}", path.string(), rm_ec.message());
    }
  }
}

}  // namespace varrow_blobs::store::fs::util
