/*
 * Works out how far the segments of a library file reach and asks the kernel to fetch those bytes
 * early. read_ahead opens and maps the file; read_ahead_extent then picks a parser by the first
 * four bytes. The parsers read through one bounds-checked view and keep the largest segment end,
 * so a damaged table gives a shorter extent or none. Small structs close the file, unmap it and
 * report the timing on the way out.
 */
#include "launcher/read_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/glue.h"

namespace paloven {
namespace {

constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::size_t kFatHeader = 8;
constexpr std::size_t kFatArch = 20;
constexpr std::size_t kMachHeader64 = 32;
constexpr std::size_t kLoadCommand = 8;
constexpr std::size_t kSegmentCommand64 = 72;

// Bounds-checked reads; a read past the end gives none.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t size() const { return b_.size(); }
  // Subtracts instead of adding, so a huge n can't wrap: with 100 bytes, at 90 and n 20, the test
  // is 20 <= 10 and fails.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }

  std::optional<std::uint64_t> be(std::uint64_t at, int n) const {
    if (!has(at, n)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b_[at + i];
    return v;
  }
  std::optional<std::uint64_t> le(std::uint64_t at, int n) const {
    if (!has(at, n)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b_[at + i];
    return v;
  }

 private:
  std::span<const std::uint8_t> b_;
};

// The largest end of a segment [offset, offset + size), or none on overflow.
bool grow_end(std::uint64_t& end, std::uint64_t offset, std::uint64_t size) {
  // Tested before the addition, which could otherwise wrap to a small end; on false, end keeps its
  // earlier value.
  if (size > UINT64_MAX - offset) return false;
  if (offset + size > end) end = offset + size;
  return true;
}

std::optional<std::uint64_t> arm64_slice(const Bytes& b) {
  const auto count = b.be(4, 4);
  if (!count) return std::nullopt;
  // The count is the file's own claim; the loop ends at the first entry that doesn't fit in the
  // bytes present.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = kFatHeader + i * kFatArch;
    if (!b.has(at, kFatArch)) return std::nullopt;
    if (*b.be(at, 4) == kCpuArm64) {
      const std::uint64_t offset = *b.be(at + 8, 4);
      // A slice at offset 0 would be the universal header itself, not an image.
      if (offset == 0) return std::nullopt;
      return offset;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> macho_end(const Bytes& b, std::uint64_t base) {
  // An empty optional compares unequal to the magic, so a base past the end of the file also
  // returns here.
  if (b.le(base, 4) != kMachO64Magic || !b.has(base, kMachHeader64)) return std::nullopt;
  const std::uint64_t commands = *b.le(base + 16, 4);
  std::uint64_t at = base + kMachHeader64;
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < commands; ++i) {
    const auto cmd = b.le(at, 4);
    const auto size = b.le(at + 4, 4);
    // A size below 8 can't even cover the command's own head, and 0 would keep the walk on one
    // spot. Breaking keeps the end found so far.
    if (!cmd || !size || *size < kLoadCommand || !b.has(at, *size)) break;
    if (*cmd == kSegment64 && *size >= kSegmentCommand64) {
      // Segment offsets count from the start of the image, so end is a length from base, not a
      // position in a universal file.
      if (!grow_end(end, *b.le(at + 40, 8), *b.le(at + 48, 8))) break;
    }
    at += *size;
  }
  return end;
}

std::optional<std::uint64_t> elf_end(const Bytes& b) {
  constexpr std::uint64_t kEhdr = 64, kPhdr = 56, kLoad = 1;
  // Byte 4 is 2 for 64-bit and byte 5 is 1 for little-endian; the le reads below depend on both.
  if (!b.has(0, kEhdr) || b.be(0, 4) != 0x7F454C46 || b.be(4, 1) != 2 || b.be(5, 1) != 1) return std::nullopt;
  const std::uint64_t table = *b.le(0x20, 8);
  const std::uint64_t entry = *b.le(0x36, 2);
  const std::uint64_t count = *b.le(0x38, 2);
  // Entries may be larger than the 56 bytes read here, so the walk steps by the file's own entry
  // size.
  if (entry < kPhdr) return std::nullopt;
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (table > UINT64_MAX - i * entry) break;
    const std::uint64_t at = table + i * entry;
    if (!b.has(at, kPhdr)) break;
    // Uses the size in the file (at 32), not the size in memory, since zero-filled memory has no
    // bytes to fetch.
    if (*b.le(at, 4) == kLoad && !grow_end(end, *b.le(at + 8, 8), *b.le(at + 32, 8))) break;
  }
  return end;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct Mapping {
  void* addr = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) munmap(addr, size);
  }
};

struct Marker {
  const char* path;
  TimeStamp start = glue::now();
  ~Marker() { glue::text_marker("ReadAheadLib", path, start, glue::now()); }
};

}  // namespace

std::optional<ReadAheadExtent> read_ahead_extent(std::span<const std::uint8_t> file) {
  const Bytes b(file);
  std::uint64_t base = 0;
  std::optional<std::uint64_t> end;
  if (b.be(0, 4) == kFatMagic) {
    const auto slice = arm64_slice(b);
    if (!slice) return std::nullopt;
    base = *slice;
    end = macho_end(b, base);
  } else if (b.le(0, 4) == kMachO64Magic) {
    end = macho_end(b, 0);
  } else {
    end = elf_end(b);
  }
  if (!end || *end == 0) return std::nullopt;
  return ReadAheadExtent{base, *end};
}

void read_ahead(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  // Declared first and so destroyed last: the reported span includes the unmapping and closing,
  // and failed opens are reported too.
  const Marker marker{path};
  Fd file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return;
  struct stat st{};
  // mmap refuses a length of 0, so empty files and devices such as /dev/null stop here.
  if (fstat(file.fd, &st) != 0 || st.st_size <= 0) return;
  Mapping map;
  map.size = static_cast<std::size_t>(st.st_size);
  map.addr = mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (map.addr == MAP_FAILED) return;
  const auto extent = read_ahead_extent({static_cast<const std::uint8_t*>(map.addr), map.size});
  // off_t is signed; larger values would turn negative in the casts.
  if (!extent || extent->offset > INT64_MAX || extent->length > INT64_MAX) return;
  posix_fadvise(file.fd, static_cast<off_t>(extent->offset), static_cast<off_t>(extent->length), POSIX_FADV_WILLNEED);
}

}  // namespace paloven
