/*
 * Keeps writes in an ordered map and lays that map over the sorted tables for every read. A point
 * read walks the layers from newest to oldest and stops at the first one that holds the key. Scans
 * and general exports go through merged(), which puts a memory-wins iterator on top of a
 * newest-wins merge of the tables. Deletions are stored as empty values, so they hide older layers
 * until an export folds all layers into one table.
 */
#include "vesk-kv-store/mem_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "vesk-common/debug_text.h"

namespace vesk_kv_store {

using vesk_common::VeskResult;

namespace {

// The merged view of several tables, the newest first: among equal keys the
// newest table's entry is returned and the others are dropped.
class MergeIterator {
 public:
  explicit MergeIterator(std::vector<SsTableIter> iters) : iters_(std::move(iters)) { prune(); }

  std::optional<SharedBytes> peek_front_key() const {
    const auto w = front_winner();
    if (!w) return std::nullopt;
    return iters_[*w].peek_next_key();
  }
  std::optional<SharedBytes> peek_back_key() const {
    const auto w = back_winner();
    if (!w) return std::nullopt;
    return iters_[*w].peek_next_back_key();
  }

  // Example: the newest table holds b=2, an older one a=1 and b=1. The first call gives a=1 from
  // the older table; the second gives b=2 from the newest and steps the older table past its b,
  // which would otherwise come out as a second b.
  VeskResult<std::optional<KvPair>> pop_front() {
    const auto w = front_winner();
    if (!w) return std::optional<KvPair>();
    QIV_TRY(auto item, iters_[*w].next());
    // Tables before the winner cannot hold this key at their front, since the earliest table wins
    // a tie; only later ones need checking.
    for (std::size_t j = *w + 1; j < iters_.size(); ++j) {
      auto k = iters_[j].peek_next_key();
      if (k && compare_bytes(*k, item->first) == 0) QIV_TRY_VOID(iters_[j].next());
    }
    // Erasing shifts the positions, so the winner's index is not valid past this point.
    prune();
    return item;
  }

  VeskResult<std::optional<KvPair>> pop_back() {
    const auto w = back_winner();
    if (!w) return std::optional<KvPair>();
    QIV_TRY(auto item, iters_[*w].next_back());
    for (std::size_t j = *w + 1; j < iters_.size(); ++j) {
      auto k = iters_[j].peek_next_back_key();
      if (k && compare_bytes(*k, item->first) == 0) QIV_TRY_VOID(iters_[j].next_back());
    }
    prune();
    return item;
  }

 private:
  // The earliest iterator with the smallest front key.
  std::optional<std::size_t> front_winner() const {
    std::optional<std::size_t> w;
    std::optional<SharedBytes> best;
    for (std::size_t i = 0; i < iters_.size(); ++i) {
      auto k = iters_[i].peek_next_key();
      // The strict comparison leaves a tie with the lower position, which is the newer table.
      if (k && (!best || compare_bytes(*k, *best) < 0)) {
        best = std::move(k);
        w = i;
      }
    }
    return w;
  }
  std::optional<std::size_t> back_winner() const {
    std::optional<std::size_t> w;
    std::optional<SharedBytes> best;
    for (std::size_t i = 0; i < iters_.size(); ++i) {
      auto k = iters_[i].peek_next_back_key();
      if (k && (!best || compare_bytes(*k, *best) > 0)) {
        best = std::move(k);
        w = i;
      }
    }
    return w;
  }
  // Used-up iterators leave the list, the order of the rest kept.
  void prune() {
    std::erase_if(iters_, [](const SsTableIter& it) { return !it.peek_next_key(); });
  }

  std::vector<SsTableIter> iters_;
};

// The memory table's entries in range, copied (keys and values are shared
// buffers, so this copies references), merged with the tables; memory wins
// on equal keys.
class MemStoreIterator final : public KvIterator {
 public:
  // hi_ is read from mem_ after the move into it, which relies on mem_ being declared before hi_.
  MemStoreIterator(std::vector<KvPair> mem, MergeIterator tables, bool skip_empty)
      : mem_(std::move(mem)), hi_(mem_.size()), tables_(std::move(tables)), skip_empty_(skip_empty) {}

  VeskResult<std::optional<KvPair>> next() override {
    for (;;) {
      const KvPair* m = lo_ < hi_ ? &mem_[lo_] : nullptr;
      auto t = tables_.peek_front_key();
      if (!m && !t) return std::optional<KvPair>();
      KvPair item;
      if (m && (!t || compare_bytes(m->first, *t) <= 0)) {
        item = *m;
        ++lo_;
        // The table's pair for the same key has to be consumed too, or the next call would return
        // the overwritten value.
        if (t && compare_bytes(item.first, *t) == 0) QIV_TRY_VOID(tables_.pop_front());
      } else {
        QIV_TRY(auto popped, tables_.pop_front());
        if (!popped) return std::optional<KvPair>();
        item = std::move(*popped);
      }
      // The check comes after both layers have moved past the key. With b empty in memory and b=1
      // in a table, both are consumed here and the loop goes on to the next key, so the old value
      // does not reappear.
      if (skip_empty_ && item.second.empty()) continue;
      return std::optional<KvPair>(std::move(item));
    }
  }

  // Mirror of next(): the larger key goes first and memory still wins a tie. Both directions
  // narrow the same lo_ to hi_ window and the same table iterators, so a pair taken from one end
  // is not seen again from the other.
  VeskResult<std::optional<KvPair>> next_back() override {
    for (;;) {
      const KvPair* m = lo_ < hi_ ? &mem_[hi_ - 1] : nullptr;
      auto t = tables_.peek_back_key();
      if (!m && !t) return std::optional<KvPair>();
      KvPair item;
      if (m && (!t || compare_bytes(m->first, *t) >= 0)) {
        item = *m;
        --hi_;
        if (t && compare_bytes(item.first, *t) == 0) QIV_TRY_VOID(tables_.pop_back());
      } else {
        QIV_TRY(auto popped, tables_.pop_back());
        if (!popped) return std::optional<KvPair>();
        item = std::move(*popped);
      }
      if (skip_empty_ && item.second.empty()) continue;
      return std::optional<KvPair>(std::move(item));
    }
  }

 private:
  std::vector<KvPair> mem_;
  std::size_t lo_ = 0;
  std::size_t hi_;
  MergeIterator tables_;
  bool skip_empty_;
};

// Printable ASCII stays as it is, quotes and backslashes get a backslash, and other bytes become
// two hex digits: the bytes 61 22 0a (hex) print as b"a\"\x0a".
std::string debug_bytes(ByteView b) {
  std::string out = "b\"";
  for (std::uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

std::unexpected<std::string> import_error(const vesk_common::VeskError& e) { return std::unexpected(e.message()); }

}  // namespace

MemKvStore::MemKvStore(MemKvStoreOptions options) : options_(options) {}

std::string MemKvStore::debug() const {
  std::string mem = "{";
  for (const auto& [k, v] : mem_table_) {
    // A length above 1 means an entry already follows the opening brace.
    if (mem.size() > 1) mem += ", ";
    mem += debug_bytes(k) + ": " + debug_bytes(v);
  }
  mem += "}";
  std::string tables = "[";
  for (const auto& t : ss_table_) {
    if (tables.size() > 1) tables += ", ";
    tables += vesk_common::DebugStruct("SsTable", false)
                  .field("first_key", debug_bytes(t->first_key()))
                  .field("last_key", debug_bytes(t->last_key()))
                  .field("blocks", std::to_string(t->block_count()))
                  .field("bytes", std::to_string(t->data().size()))
                  .finish();
  }
  tables += "]";
  return vesk_common::DebugStruct("MemKvStore", false)
      .field("mem_table", mem)
      .field("ss_table", tables)
      .field("block_size", std::to_string(options_.block_size))
      .field("compression_type", std::string(to_string(options_.compression_type)))
      .field("should_encode_none", options_.should_encode_none ? "true" : "false")
      .finish();
}

VeskResult<std::optional<SharedBytes>> MemKvStore::get(ByteView key) const {
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    if (it->second.empty()) return std::optional<SharedBytes>();
    return std::optional<SharedBytes>(it->second);
  }
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    QIV_TRY(auto v, (*t)->get(key));
    if (v) {
      // An empty value ends the search as "absent"; going on would bring back a value from an
      // older table.
      if (v->empty()) return std::optional<SharedBytes>();
      return v;
    }
  }
  return std::optional<SharedBytes>();
}

void MemKvStore::set(ByteView key, SharedBytes value) {
  // An empty key is silently ignored, which is why compare_and_swap and contains_key answer false
  // for it.
  if (key.empty()) return;
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    it->second = std::move(value);
  } else {
    // The key is only a view of the caller's bytes, so the map takes its own copy.
    mem_table_.emplace(SharedBytes::copy_of(key), std::move(value));
  }
}

VeskResult<bool> MemKvStore::compare_and_swap(ByteView key, std::optional<ByteView> expected, SharedBytes value) {
  if (key.empty()) return false;
  QIV_TRY(auto current, get(key));
  // No expected value means the key must be absent, and a deleted key counts as absent. Since
  // get() never returns an empty value, expecting an empty one never matches.
  const bool swap = current ? (expected && compare_bytes(*current, *expected) == 0) : !expected;
  if (!swap) return false;
  set(key, std::move(value));
  return true;
}

VeskResult<std::optional<SharedBytes>> MemKvStore::remove(ByteView key) {
  auto previous = get(key);
  // A failed read changes nothing.
  if (previous) set(key, SharedBytes());
  return previous;
}

VeskResult<bool> MemKvStore::contains_key(ByteView key) const {
  if (key.empty()) return false;
  QIV_TRY(auto v, get(key));
  return v.has_value();
}

VeskResult<std::unique_ptr<KvIterator>> MemKvStore::merged(const Bound& start, const Bound& end,
                                                          bool skip_empty) const {
  std::vector<KvPair> mem;
  // Inverted bounds would put the map's begin iterator past its end iterator, and the copy would
  // run off the map. With keys a, b, c and both bounds excluding b, the begin would be c and the
  // end b.
  bool empty_range = false;
  if (start.kind != Bound::Kind::Unbounded && end.kind != Bound::Kind::Unbounded) {
    const auto c = compare_bytes(start.key, end.key);
    empty_range = c > 0 || (c == 0 && (start.kind == Bound::Kind::Excluded || end.kind == Bound::Kind::Excluded));
  }
  if (!empty_range) {
    // Both bounds become one half-open map range. With keys a, b, c, start excluding a and end
    // including b, the range runs from b up to but not including c, so it yields b alone.
    auto b = start.kind == Bound::Kind::Included   ? mem_table_.lower_bound(start.key)
             : start.kind == Bound::Kind::Excluded ? mem_table_.upper_bound(start.key)
                                                   : mem_table_.begin();
    auto e = end.kind == Bound::Kind::Included   ? mem_table_.upper_bound(end.key)
             : end.kind == Bound::Kind::Excluded ? mem_table_.lower_bound(end.key)
                                                 : mem_table_.end();
    mem.assign(b, e);
  }
  std::vector<SsTableIter> tables;
  tables.reserve(ss_table_.size());
  // Tables are stored oldest first, but MergeIterator settles ties by position and needs the
  // newest first.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    QIV_TRY(auto it, SsTableIter::new_scan(*t, start, end));
    tables.push_back(std::move(it));
  }
  return std::unique_ptr<KvIterator>(
      std::make_unique<MemStoreIterator>(std::move(mem), MergeIterator(std::move(tables)), skip_empty));
}

VeskResult<std::unique_ptr<KvIterator>> MemKvStore::scan(const Bound& start, const Bound& end) const {
  return merged(start, end, true);
}

// Walks the whole merged range, because a key may sit in several layers or be deleted; the cost
// grows with the store.
VeskResult<std::size_t> MemKvStore::len() const {
  QIV_TRY(auto it, scan(Bound::unbounded(), Bound::unbounded()));
  std::size_t n = 0;
  for (;;) {
    QIV_TRY(auto item, it->next());
    if (!item) return n;
    ++n;
  }
}

VeskResult<bool> MemKvStore::is_empty() const {
  QIV_TRY(auto it, scan(Bound::unbounded(), Bound::unbounded()));
  QIV_TRY(auto item, it->next());
  return !item.has_value();
}

// Counts stored bytes, not live data: deletion markers' keys and values hidden by newer layers are
// included, and tables count at their encoded size.
std::size_t MemKvStore::size() const {
  std::size_t n = 0;
  for (const auto& [k, v] : mem_table_) n += k.size() + v.size();
  for (const auto& t : ss_table_) n += t->data().size();
  return n;
}

// Merges the memory table into exactly one table, reusing whole encoded blocks where it can; the
// caller checks that there is one. Take a block with keys b to d. Memory key a is added before it,
// memory key e lets the block be copied whole, and memory key c forces the block to be rewritten
// pair by pair.
VeskStatus MemKvStore::export_with_encoded_block(SsTableBuilder& builder) const {
  QIV_TRY(auto it, SsTableIter::new_scan(ss_table_.front(), Bound::unbounded(), Bound::unbounded()));
  auto m = mem_table_.begin();
  for (;;) {
    auto block = it.front_block();
    if (m == mem_table_.end()) {
      // Blocks no memory key falls into are copied from their stored bytes.
      while (block) {
        builder.add_new_block(block);
        QIV_TRY_VOID(it.next_block());
        block = it.front_block();
      }
      return {};
    }
    if (!block) {
      builder.add(m->first, m->second);
      ++m;
      continue;
    }
    // The block ends before the next memory key, so nothing in memory can change it.
    if (compare_bytes(block->last_key(), m->first) < 0) {
      builder.add_new_block(block);
      QIV_TRY_VOID(it.next_block());
      continue;
    }
    if (compare_bytes(block->first_key(), m->first) > 0) {
      builder.add(m->first, m->second);
      ++m;
      continue;
    }
    // The memory key lies within the block's key range. Pairs are added in ascending order with
    // memory winning on equal keys; memory keys past the block's last key wait for the next round.
    for (std::size_t i = 0; i < block->len(); ++i) {
      const SharedBytes key = block->key_at(i);
      while (m != mem_table_.end() && compare_bytes(m->first, key) < 0) {
        builder.add(m->first, m->second);
        ++m;
      }
      if (m != mem_table_.end() && compare_bytes(m->first, key) == 0) {
        builder.add(m->first, m->second);
        ++m;
      } else {
        builder.add(key, block->value_at(i));
      }
    }
    QIV_TRY_VOID(it.next_block());
  }
}

VeskResult<SharedBytes> MemKvStore::export_all() {
  // With nothing newer than the single table, its own bytes are already the export and nothing is
  // re-encoded.
  if (mem_table_.empty() && ss_table_.size() == 1) return ss_table_.front()->data();
  SsTableBuilder builder(options_.block_size, options_.compression_type, options_.should_encode_none);
  if (ss_table_.size() == 1) {
    QIV_TRY_VOID(export_with_encoded_block(builder));
  } else {
    // Deleted keys are kept in this merge: a store that imports the result on top of older tables
    // needs the empty values to hide its own copies.
    QIV_TRY(auto it, merged(Bound::unbounded(), Bound::unbounded(), false));
    for (;;) {
      QIV_TRY(auto item, it->next());
      if (!item) break;
      builder.add(std::move(item->first), std::move(item->second));
    }
  }
  // Nothing was added, so there is no table to build and the layers stay as they are.
  if (builder.is_empty()) return SharedBytes();
  auto table = std::move(builder).build();
  // The layers are replaced only after the new table is built, so a read error above returns with
  // the store unchanged.
  mem_table_.clear();
  ss_table_ = {table};
  return table->data();
}

std::expected<void, std::string> MemKvStore::import(SharedBytes bytes, bool verify) {
  // Empty input counts as success and adds no table, matching what export_all returns for an empty
  // store.
  if (bytes.empty()) return {};
  auto t = SsTable::import_all_with(std::move(bytes), verify);
  if (!t) return import_error(t.error());
  // Added at the end, the imported table overrides the older tables, while the memory table still
  // overrides it.
  ss_table_.push_back(std::move(*t));
  return {};
}

std::expected<void, std::string> MemKvStore::import_all(SharedBytes bytes) { return import(std::move(bytes), true); }

std::expected<void, std::string> MemKvStore::import_all_unchecked(SharedBytes bytes) {
  return import(std::move(bytes), false);
}

// The copy gets its own memory table and its own mutex, so later writes to one store do not show
// in the other.
KvStoreHandle MemKvStore::clone_store() const {
  auto copy = std::make_unique<MemKvStore>(options_);
  copy->mem_table_ = mem_table_;
  for (const auto& t : ss_table_) copy->ss_table_.push_back(t->clone());
  auto handle = std::make_shared<LockedKvStore>();
  handle->store = std::move(copy);
  return handle;
}

}  // namespace vesk_kv_store
