/*
 * Lays out a table byte by byte as the caller asks: header, blocks with checksums, then the metas
 * with the block offsets noted on the way, their checksum and the meta offset. Numbers are written
 * low byte first, and keys, prefixes and their order are taken as given, so a broken layout comes
 * out as broken as requested.
 */
#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store::testing {

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

static void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes assemble_table(const std::vector<RawBlock>& blocks) {
  Bytes out = {'V', 'E', 'S', 'K', 0};
  std::vector<std::uint32_t> offsets;
  for (const auto& b : blocks) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), b.body.begin(), b.body.end());
    // Adding 1 makes the stored checksum certainly wrong.
    put_u32(out, checksum(b.body) + (b.fix_checksum ? 0 : 1));
  }
  const auto m = static_cast<std::uint32_t>(out.size());
  put_u32(out, static_cast<std::uint32_t>(blocks.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    put_u32(out, offsets[i]);
    put_u16(out, b.first_key.size());
    out.insert(out.end(), b.first_key.begin(), b.first_key.end());
    out.push_back(static_cast<std::uint8_t>((b.last_key ? 0 : 0x80) | b.compression));
    if (b.last_key) {
      put_u16(out, b.last_key->size());
      out.insert(out.end(), b.last_key->begin(), b.last_key->end());
    }
  }
  // Starts after the four bytes of the block count, which the checksum leaves out.
  put_u32(out, checksum(ByteView(out).subspan(m + 4)));
  put_u32(out, m);
  return out;
}

Bytes normal_body(const std::vector<RawEntry>& entries) {
  Bytes data;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    offsets.push_back(data.size());
    const auto& e = entries[i];
    // The first entry stores just its value; its key is the first key in the meta, and the given
    // prefix and suffix are ignored.
    if (i > 0) {
      data.push_back(e.prefix);
      put_u16(data, e.suffix.size());
      data.insert(data.end(), e.suffix.begin(), e.suffix.end());
    }
    data.insert(data.end(), e.value.begin(), e.value.end());
  }
  for (auto o : offsets) put_u16(data, o);
  put_u16(data, entries.size());
  return data;
}

}  // namespace vesk_kv_store::testing
