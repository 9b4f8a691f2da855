// fuzz-doc's sorted-table target: tables as the memory store exports them,
// whole or with their checksums sealed again after an edit.
#include <string>

#include "fuzz/target.h"
#include "vesk-kv-store/mem_store.h"
#include "vesk-kv-store/sstable.h"
#include "vesk-kv-store/sstable_iter.h"

namespace vesk_fuzz {

using namespace vesk_kv_store;
using support::SharedBytes;

namespace {

// Reads four bytes, lowest first: 01 02 00 00 gives 513. The top byte is widened to unsigned
// before its shift, as a value of 0x80 or more would otherwise reach the sign bit of an int. The
// caller checks that at + 4 is within the buffer.
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The block checksums and the meta checksum computed anew, as far as the
// layout can still be followed; the rest is left as it is.
void reseal(Bytes& b) {
  // The last four bytes give m, where the meta part starts. 17 is the least size that can pass the
  // next check: 5 bytes before m, 4 for the count, 4 for the meta checksum and 4 for m itself.
  if (b.size() < 17) return;
  const std::size_t m = get_u32(b, b.size() - 4);
  if (m < 5 || m + 8 > b.size() - 4) return;
  const std::size_t n = get_u32(b, m);
  std::vector<std::size_t> offsets;
  std::size_t at = m + 4;
  // Each entry is a 4-byte block offset, a 2-byte key length, the key and a flag byte; if the
  // flag's top bit is clear, a second field with its own 2-byte length follows. With two 3-byte
  // keys that makes 15 bytes. Each bound is checked before the read it covers, because a mutated
  // length can carry `at` past the end.
  for (std::size_t i = 0; i < n && i < 4096; ++i) {
    if (at + 6 > b.size()) return;
    offsets.push_back(get_u32(b, at));
    const std::size_t key = b[at + 4] | b[at + 5] << 8;
    at += 6 + key;
    if (at + 1 > b.size()) return;
    const bool large = b[at] & 0x80;
    at += 1;
    if (!large) {
      if (at + 2 > b.size()) return;
      at += 2 + (b[at] | b[at + 1] << 8);
    }
  }
  // The entries must end exactly where the meta checksum and m begin. Nothing has been written up
  // to here, so every earlier return leaves the bytes untouched.
  if (at + 8 != b.size()) return;
  put_u32(b, at, checksum(ByteView(b).subspan(m + 4, at - (m + 4))));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::size_t start = offsets[i];
    // A block runs to the next block's offset, the last one to m, and its final four bytes are its
    // checksum. With offsets 5 and 105, the first checksum sits at 101 and covers bytes 5 to 100.
    const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : m;
    // Skips only the block with an impossible range; the last test also keeps end - 4 - start from
    // wrapping below zero.
    if (start < 5 || end > m || end < start + 4) continue;
    put_u32(b, end - 4, checksum(ByteView(b).subspan(start, end - 4 - start)));
  }
}

// `complete` is set only when the iterator itself reported its end, so an error or the cap on
// steps leaves it false beside the entries read so far.
struct Scan {
  bool complete = false;
  std::vector<std::pair<Bytes, Bytes>> entries;
};

template <class Next>
Scan drain(Next&& next) {
  Scan s;
  // The cap ends the run even if a damaged table makes an iterator go on without end.
  for (std::size_t i = 0; i < 100000; ++i) {
    auto e = next();
    if (!e) return s;
    if (!*e) {
      s.complete = true;
      return s;
    }
    s.entries.emplace_back(Bytes((*e)->first.begin(), (*e)->first.end()),
                           Bytes((*e)->second.begin(), (*e)->second.end()));
  }
  return s;
}

// A scan that cannot start returns an incomplete Scan, which keeps it apart from an empty store.
Scan scan_store(const KvStore& kv) {
  auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
  if (!it) return {};
  return drain([&] { return (*it)->next(); });
}

}  // namespace

std::vector<Bytes> table_seeds() {
  std::vector<Bytes> out;
  auto table = [&](const std::vector<std::pair<std::string, std::string>>& entries,
                   CompressionType c) {
    MemKvStore kv(MemKvStoreOptions{4096, c, false});
    for (const auto& [k, v] : entries)
      kv.set(Bytes(k.begin(), k.end()), SharedBytes(Bytes(v.begin(), v.end())));
    auto bytes = kv.export_all();
    out.emplace_back(bytes->begin(), bytes->end());
  };
  std::vector<std::pair<std::string, std::string>> many;
  // Keys run from key-0 to key-2093 and are not set in byte order (key-7 comes before key-14);
  // every fortieth value is empty.
  for (int i = 0; i < 300; ++i)
    many.emplace_back("key-" + std::to_string(i * 7),
                      std::string(static_cast<std::size_t>(i % 40), 'v'));
  table(many, CompressionType::LZ4);
  table(many, CompressionType::None);
  std::string noise;
  // Computed from i alone, so each call yields the same seed.
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) ^ (i >> 3) * 31));
  table({{"a", "1"}, {"big", std::string(5000, 'z')}, {"noise", noise}, {"z", ""}},
        CompressionType::LZ4);
  table({}, CompressionType::LZ4);
  return out;
}

Bytes mutate_table_sealed(ByteView input, Rng& rng, std::span<const Bytes> corpus) {
  Bytes b = mutate_bytes(input, rng, corpus);
  reseal(b);
  return b;
}

// Reads the table directly first, with and without checksum verification, then through a store. A
// refusal in the first part only moves on; the store's import decides between refused and
// accepted.
Verdict run_table(ByteView input) {
  for (bool verify : {true, false}) {
    auto t = SsTable::import_all_with(SharedBytes::copy_of(input), verify);
    if (!t) continue;
    auto it = SsTableIter::new_scan(*t, Bound::unbounded(), Bound::unbounded());
    if (!it) continue;
    const Scan forward = drain([&] { return it->next(); });
    auto back = SsTableIter::new_scan(*t, Bound::unbounded(), Bound::unbounded());
    if (back) (void)drain([&] { return back->next_back(); });
    for (const auto& [k, v] : forward.entries) {
      auto got = (*t)->get(k);
      // A lookup may fail with an error, but one that succeeds must give the scanned value.
      if (!got) continue;
      if (!*got || Bytes((*got)->begin(), (*got)->end()) != v)
        return finding("a scanned entry is not found by its key");
    }
    (void)(*t)->get(Bytes{0x00});
    (void)(*t)->get(Bytes(300, 0xFF));
  }
  MemKvStore kv;
  if (!kv.import_all(SharedBytes::copy_of(input))) return Outcome::Refused;
  const Scan first = scan_store(kv);
  auto exported = kv.export_all();
  // Import can succeed although a later scan or export fails. There is then no full content to
  // compare, and the input counts as accepted.
  if (!first.complete || !exported) return Outcome::Accepted;
  MemKvStore again;
  if (auto r = again.import_all(*exported); !r)
    return finding("a store's export is refused: " + r.error());
  const Scan second = scan_store(again);
  if (!second.complete || second.entries != first.entries)
    return finding("a store changed on its way through export");
  return Outcome::Accepted;
}

}  // namespace vesk_fuzz
