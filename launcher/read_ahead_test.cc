/*
 * Checks the extent finder on small images built byte by byte in memory, and read_ahead on paths
 * it must quietly leave alone. The builders macho, fat and elf put the fields the parsers read at
 * their real offsets and fill the rest with zeros or plain values. Their overrides let a header
 * claim more entries than follow it, which is how the truncated cases are made.
 */
#include "launcher/read_ahead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace paloven {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low n bytes of v, lowest first: 0x1234 with n 2 adds 34 then 12.
void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The same with the highest byte first, the order of the universal header even when the image
// inside is little-endian.
void put_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Command {
  std::uint32_t cmd;
  std::uint64_t fileoff = 0;
  std::uint64_t filesize = 0;
  // Below 72 the builder leaves out fileoff and filesize; at 8 or less it writes just cmd and
  // size, whatever the size claims.
  std::uint32_t size = 72;  // cmdsize as written
};

// A 64-bit Mach-O image with the given load commands.
Bytes macho(const std::vector<Command>& commands, std::uint32_t ncmds_override = UINT32_MAX) {
  Bytes b;
  put_le(b, 0xFEEDFACF, 4);
  put_le(b, 0x0100000C, 4);
  put_le(b, 0, 4);
  put_le(b, 6, 4);
  // UINT32_MAX stands for "no override", so a test that wants a huge count has to use another
  // value.
  put_le(b, ncmds_override != UINT32_MAX ? ncmds_override : commands.size(), 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  for (const Command& c : commands) {
    const std::size_t start = b.size();
    put_le(b, c.cmd, 4);
    put_le(b, c.size, 4);
    if (c.size >= 72) {
      // Pads over the segment name and memory range, so that the file offset lands at byte 40 and
      // the file size at 48.
      b.resize(start + 40, 0);
      put_le(b, c.fileoff, 8);
      put_le(b, c.filesize, 8);
      b.resize(start + c.size, 0);
    } else if (c.size > 8) {
      b.resize(start + c.size, 0);
    }
  }
  return b;
}

struct Arch {
  std::uint32_t cpu;
  std::uint32_t offset;
};

// A universal file: the header, the architecture entries, then `image` at
// `image_at`.
Bytes fat(const std::vector<Arch>& archs, const Bytes& image, std::size_t image_at) {
  Bytes b;
  put_be(b, 0xCAFEBABE, 4);
  put_be(b, archs.size(), 4);
  for (const Arch& a : archs) {
    put_be(b, a.cpu, 4);
    put_be(b, 0, 4);
    put_be(b, a.offset, 4);
    // Size and alignment complete the 20-byte entry; the finder reads just the cpu and the offset.
    put_be(b, image.size(), 4);
    put_be(b, 14, 4);
  }
  b.resize(image_at, 0);
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

constexpr std::uint32_t kSeg = 0x19;

TEST(ReadAheadExtent, MachOTakesTheLargestSegmentEnd) {
  // Segment ends 0x5000, 0x9000, 0x7000; the symbol-table command is not a
  // segment and its large offset is ignored.
  const Bytes b = macho({{kSeg, 0, 0x5000}, {kSeg, 0x5000, 0x4000}, {0x2, 0xFFFFFF, 0xFFFFFF}, {kSeg, 0x6000, 0x1000}});
  // The second segment wins, 0x5000 + 0x4000 = 0x9000, though it is neither the first nor the
  // last.
  EXPECT_EQ(read_ahead_extent(b), (ReadAheadExtent{0, 0x9000}));
}

TEST(ReadAheadExtent, UniversalFileUsesTheArm64Slice) {
  const Bytes image = macho({{kSeg, 0, 0x3000}});
  // The wanted slice is the second entry, so taking the first one blindly would fail. The length
  // stays 0x3000, counted from the slice and not from the file.
  const Bytes b = fat({{0x01000007, 0x100}, {0x0100000C, 0x1000}}, image, 0x1000);
  EXPECT_EQ(read_ahead_extent(b), (ReadAheadExtent{0x1000, 0x3000}));
}

TEST(ReadAheadExtent, NothingToReadAhead) {
  const Bytes image = macho({{kSeg, 0, 0x3000}});
  struct Case {
    const char* what;
    Bytes file;
  };
  Bytes not_macho_at_slice = fat({{0x0100000C, 0x40}}, Bytes(64, 0xAB), 0x40);
  Bytes truncated_fat;
  put_be(truncated_fat, 0xCAFEBABE, 4);
  put_be(truncated_fat, 1000000, 4);  // claims a million entries, has none
  Bytes truncated_command = macho({{kSeg, 0, 0x3000}});
  // Leaves 62 of the command's 72 bytes, so its head can be read but the whole doesn't fit.
  truncated_command.resize(truncated_command.size() - 10);
  // The last three cases stop the walk before any end is recorded: a size of 0 that would never
  // advance, a count one below the builder's "no override" value with no commands behind it, and
  // an offset of UINT64_MAX plus 2 that would wrap to 1.
  const Case cases[] = {
      {"empty", {}},
      {"short", {0xCF, 0xFA}},
      {"other format", Bytes(200, 0x11)},
      {"no arm64 slice", fat({{0x01000007, 0x1000}}, image, 0x1000)},
      {"arm64 slice at offset 0", fat({{0x0100000C, 0}}, image, 0x1000)},
      {"slice offset past the end", fat({{0x0100000C, 0x100000}}, image, 0x1000)},
      {"slice is not Mach-O", not_macho_at_slice},
      {"entries past the end", truncated_fat},
      {"no segments", macho({{0x2, 0x100, 0x100}})},
      {"segments end at 0", macho({{kSeg, 0, 0}})},
      {"command runs past the end", truncated_command},
      {"command of size 0", macho({{kSeg, 0, 0x1000, 0}}, 5)},
      {"more commands claimed than present", macho({}, 0xFFFFFFFF - 1)},
      {"segment end overflows", macho({{kSeg, UINT64_MAX, 2}})},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ahead_extent(c.file), std::nullopt) << c.what;
}

TEST(ReadAheadExtent, ShortSegmentCommandIsSkippedNotRead) {
  // A segment command too small to hold its fields is passed over; the
  // walk goes on to the next command.
  const Bytes b = macho({{kSeg, 0, 0, 16}, {kSeg, 0x100, 0x200}});
  // The second command gives 0x100 + 0x200 = 0x300; stopping at the short one would give none.
  EXPECT_EQ(read_ahead_extent(b), (ReadAheadExtent{0, 0x300}));
}

struct Segment {
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t filesz;
};

// Each program header is 56 bytes, with the type at 0, the file offset at 8 and the file size at
// 32. An override of 0xFFFF means the real count.
Bytes elf(const std::vector<Segment>& segments, std::uint16_t phnum_override = 0xFFFF) {
  Bytes b = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  b.resize(0x20, 0);
  put_le(b, 64, 8);  // e_phoff
  b.resize(0x36, 0);
  put_le(b, 56, 2);  // e_phentsize
  put_le(b, phnum_override != 0xFFFF ? phnum_override : segments.size(), 2);
  b.resize(64, 0);
  for (const Segment& s : segments) {
    const std::size_t start = b.size();
    put_le(b, s.type, 4);
    b.resize(start + 8, 0);
    put_le(b, s.offset, 8);
    b.resize(start + 32, 0);
    put_le(b, s.filesz, 8);
    b.resize(start + 56, 0);
  }
  return b;
}

TEST(ReadAheadExtent, ElfTakesTheLargestLoadableEnd) {
  // Type 2 isn't loadable, so its far offset of 0x90000 doesn't count; the end is 0x1000 + 0x2400
  // = 0x3400.
  EXPECT_EQ(read_ahead_extent(elf({{1, 0, 0x800}, {2, 0x90000, 0x10}, {1, 0x1000, 0x2400}})),
            (ReadAheadExtent{0, 0x3400}));
  // Program headers claimed beyond the file are not read.
  EXPECT_EQ(read_ahead_extent(elf({{1, 0, 0x800}}, 5000)), (ReadAheadExtent{0, 0x800}));
  EXPECT_EQ(read_ahead_extent(elf({{2, 0, 0x800}})), std::nullopt);
  Bytes big_endian = elf({{1, 0, 0x800}});
  // Byte 5 of the identification holds the byte order, and 2 means big-endian.
  big_endian[5] = 2;
  EXPECT_EQ(read_ahead_extent(big_endian), std::nullopt);
}

// Passes by not crashing. The missing file fails at open, while /dev/null opens but reports size 0
// and stops before the mapping.
TEST(ReadAhead, MissingOrEmptyPathIsQuiet) {
  read_ahead("");
  read_ahead(nullptr);
  read_ahead("/nonexistent/library.so");
  read_ahead("/dev/null");
}

}  // namespace
}  // namespace paloven
