// fuzz-doc's mutation toward large counts: in a document blob, a count, a
// run length or a size set to a large value where the decoders read one,
// or (in a snapshot) a long run of one byte that LZ4 stores in a few bytes. The edits go
// inside the key-value images of a snapshot (each entry's bytes, the
// images written again with their blocks compressed and their checksums
// made right) or inside an updates body, and the blob is sealed again, so
// that they reach the readers of the entries past every checksum.
#include <algorithm>
#include <array>

#include "fuzz/target.h"
#include "support/record/record.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_fuzz {

using namespace vesk_internal;

namespace {

// Counts far past what a few bytes hold honestly, and at the edges of the
// types they are read into.
std::uint64_t large_value(Rng& rng) {
  static constexpr std::array<std::uint64_t, 8> values{100'000,     1'000'000,  10'000'000, 100'000'000,
                                                       0x3FFFFFFF,  0x7FFFFFFF, 0xFFFFFFFF, std::uint64_t{1} << 40};
  return values[rng.below(values.size())] + rng.below(3);
}

// A large number written over the bytes at one place: plain LEB128, or
// zigzag as counts of runs and deltas are.
void large_number_over(Bytes& b, Rng& rng) {
  if (b.empty()) return;
  std::uint64_t v = large_value(rng);
  if (rng.one_in(2)) v = rng.one_in(2) ? v << 1 : (v << 1) - 1;
  Bytes n;
  support::record::Writer(n).varint(v);
  const std::size_t at = rng.below(b.size());
  // Over the number that stood there (its LEB128 bytes), or one byte.
  std::size_t end = at;
  while (end < b.size() && (b[end] & 0x80) != 0 && end - at < 9) ++end;
  end = std::min(end + 1, b.size());
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
}

void edit(Bytes& b, Rng& rng, bool runs) {
  if (runs && !b.empty() && rng.one_in(4)) {
    // A long run of one byte where a column or a value lies: LZ4 makes it
    // a few bytes of the blob.
    const std::size_t n = std::size_t{1} << (12 + rng.below(11));
    const std::uint8_t fill = rng.one_in(2) ? 0 : b[rng.below(b.size())];
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)), n, fill);
    return;
  }
  const std::size_t edits = 1 + rng.below(3);
  for (std::size_t i = 0; i < edits; ++i) large_number_over(b, rng);
}

// One entry of an image edited; the image written anew.
std::optional<support::SharedBytes> edit_image(const support::SharedBytes& image, Rng& rng) {
  vesk_kv_store::MemKvStore kv;
  if (!kv.import_all(image)) return std::nullopt;
  std::vector<std::pair<Bytes, Bytes>> entries;
  auto it = kv.scan(vesk_kv_store::Bound::unbounded(), vesk_kv_store::Bound::unbounded());
  if (!it) return std::nullopt;
  for (;;) {
    auto e = (*it)->next();
    if (!e || !*e) break;
    entries.emplace_back(Bytes((*e)->first.begin(), (*e)->first.end()),
                         Bytes((*e)->second.span().begin(), (*e)->second.span().end()));
  }
  if (entries.empty()) return std::nullopt;
  auto& [key, value] = entries[rng.below(entries.size())];
  edit(value, rng, true);
  if (value.empty()) value.push_back(0);
  kv.set(key, support::SharedBytes(std::move(value)));
  auto out = kv.export_all();
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace

Bytes mutate_large_counts(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  auto header = parse_header_and_body(input);
  if (!header) return mutate_bytes(input, rng, corpus);
  Bytes out;
  if (header->mode == EncodeMode::FastSnapshot) {
    auto sections = split_snapshot_body(support::SharedBytes::copy_of(header->body));
    if (!sections) return mutate_bytes(input, rng, corpus);
    const int which = static_cast<int>(rng.below(3));
    support::SharedBytes* image = which == 0 || !sections->state_bytes ? &sections->oplog_bytes
                                  : which == 1                         ? &*sections->state_bytes
                                                                       : &sections->shallow_root_state_bytes;
    if (image->empty()) image = &sections->oplog_bytes;
    auto edited = edit_image(*image, rng);
    if (!edited) return mutate_bytes(input, rng, corpus);
    *image = std::move(*edited);
    write_blob_header(EncodeMode::FastSnapshot, out);
    encode_snapshot_sections(*sections, out);
  } else {
    Bytes body(header->body.begin(), header->body.end());
    edit(body, rng, false);
    write_blob_header(header->mode, out);
    out.insert(out.end(), body.begin(), body.end());
  }
  seal_blob(out);
  return out;
}

}  // namespace vesk_fuzz
