/*
 * Wraps an LMDB environment, its transactions and the store's four tables. Each Txn shares
 * ownership of its Env, so the environment closes only after the last transaction is gone. Reads
 * hand out views into LMDB's memory map, while writes return copies of the old values and add to a
 * running bound on the pages touched. Opening a table also compares its declaration with the one
 * stored in the unnamed main database, so data is not read under another layout.
 */
#include "varrow-blobs/store/fs/meta/tables.h"

#include <algorithm>
#include <cstring>

#include "support/record/record.h"
#include "varrow-blobs/store/fs/meta/error.h"

namespace varrow_blobs::store::fs::meta {

namespace {

// The cast only satisfies MDB_val's non-const pointer; LMDB does not write through the keys and
// values passed in here.
MDB_val val(Bytes b) { return {b.size(), const_cast<std::uint8_t*>(b.data())}; }
Bytes bytes(const MDB_val& v) { return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size}; }

support::Error storage(int rc) { return actor_error(ActorError::Storage, rc); }

// Orders bytes as unsigned values with a prefix first, so "ab" comes before "abc". This is LMDB's
// default key order, which the bounds in scan depend on.
int compare(Bytes a, Bytes b) {
  auto r = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// These bytes are stored and compared as a whole, so a change to the field order or widths makes
// existing tables fail to open. The name is left out because it is part of the row's key.
std::vector<std::uint8_t> encode_decl(const TableDecl& d) {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  w.str(d.key_type);
  w.u32(d.key_width);
  w.str(d.value_type);
  w.u32(d.value_width);
  return out;
}

std::string describe(const TableDecl& d) {
  auto width = [](std::uint32_t w) { return w ? fmt::format("fixed {}", w) : std::string("variable"); };
  return fmt::format("key {} ({}), value {} ({})", d.key_type, width(d.key_width), d.value_type, width(d.value_width));
}

}  // namespace

// ---- Env ----

support::Result<std::shared_ptr<Env>> Env::open(const std::string& path, std::size_t map_size) {
  // Once created, the handle must be closed on each failure, even if mdb_env_open itself fails;
  // fail_with does that. The limits are set before opening, as LMDB requires for the number of
  // tables. MDB_NOTLS ties a reader slot to its transaction instead of its thread, so a snapshot
  // may move between threads.
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc) return support::fail(actor_error(ActorError::Database, rc));
  auto fail_with = [&](int rc) {
    mdb_env_close(env);
    return support::fail(actor_error(ActorError::Database, rc));
  };
  if (int rc = mdb_env_set_maxdbs(env, 8); rc) return fail_with(rc);
  if (int rc = mdb_env_set_mapsize(env, map_size); rc) return fail_with(rc);
  // Readers are bounded by the listing tasks and the actor; LMDB's default
  // of 126 slots is ample.
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644); rc) return fail_with(rc);
  return std::shared_ptr<Env>(new Env(env));
}

Env::~Env() { mdb_env_close(env_); }

std::size_t Env::map_size() const {
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

// LMDB allows this only while the process has no active transaction in the environment.
support::Status Env::set_map_size(std::size_t size) {
  if (int rc = mdb_env_set_mapsize(env_, size); rc) return support::fail(lmdb_error(rc));
  return {};
}

// ---- Txn ----

Txn::Txn(std::shared_ptr<Env> env, MDB_txn* txn, bool reader) : env_(std::move(env)), txn_(txn), reader_(reader) {
  // Counted once here and taken off once, in drop or commit. Moves leave the count alone.
  if (reader_) env_->reader_count()->fetch_add(1);
}

support::Result<Txn> Txn::begin_read(const std::shared_ptr<Env>& env) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env->get(), nullptr, MDB_RDONLY, &txn); rc) return support::fail(lmdb_error(rc));
  return Txn(env, txn, true);
}

// With a parent, LMDB begins a nested transaction whose changes reach the parent only when it
// commits.
support::Result<Txn> Txn::begin_write(const std::shared_ptr<Env>& env, MDB_txn* parent) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env->get(), parent, 0, &txn); rc) return support::fail(lmdb_error(rc));
  return Txn(env, txn, false);
}

// The source's null handle turns its later drop into a no-op, so its copied reader_ flag does no
// harm.
Txn::Txn(Txn&& o) noexcept : env_(std::move(o.env_)), txn_(std::exchange(o.txn_, nullptr)), reader_(o.reader_) {}

Txn& Txn::operator=(Txn&& o) noexcept {
  if (this != &o) {
    // Must come before env_ is replaced: the old transaction has to be aborted, and uncounted,
    // while its own environment is still held.
    drop();
    env_ = std::move(o.env_);
    txn_ = std::exchange(o.txn_, nullptr);
    reader_ = o.reader_;
  }
  return *this;
}

// The body runs before env_ is released, so the abort finds the environment open.
Txn::~Txn() { drop(); }

void Txn::drop() {
  if (!txn_) return;
  mdb_txn_abort(std::exchange(txn_, nullptr));
  if (reader_) env_->reader_count()->fetch_sub(1);
}

support::Status Txn::commit() {
  // LMDB frees the handle even when the commit fails, so it is cleared first to keep the
  // destructor from aborting it again. Call this once, on a Txn that has not been moved from.
  MDB_txn* txn = std::exchange(txn_, nullptr);
  if (reader_) env_->reader_count()->fetch_sub(1);
  if (int rc = mdb_txn_commit(txn); rc) return support::fail(lmdb_error(rc));
  return {};
}

// ---- tables ----

support::Result<MDB_dbi> open_table(MDB_txn* txn, const TableDecl& decl, bool create) {
  MDB_dbi main = 0;
  // A null name opens the main database, where the "decl:" rows lie beside LMDB's own entries for
  // the named tables.
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main); rc) return support::fail(actor_error(ActorError::Table, rc));
  const std::string decl_key = fmt::format("decl:{}", decl.name);
  const auto wanted = encode_decl(decl);
  MDB_val k = val(as_bytes(decl_key));
  MDB_val v;
  int rc = mdb_get(txn, main, &k, &v);
  if (rc == 0) {
    // Refused before the table itself is opened or created.
    if (compare(bytes(v), wanted) != 0) {
      return support::fail(actor_error(
          ActorError::Table, support::Error(fmt::format("table {} is stored with another declaration than {}",
                                                        decl.name, describe(decl)))));
    }
  } else if (rc != MDB_NOTFOUND) {
    return support::fail(actor_error(ActorError::Table, rc));
  } else if (!create) {
    return support::fail(actor_error(ActorError::Table, support::Error(fmt::format("table {} does not exist", decl.name))));
  }
  MDB_dbi dbi = 0;
  if (rc = mdb_dbi_open(txn, std::string(decl.name).c_str(), create ? MDB_CREATE : 0, &dbi); rc)
    return support::fail(actor_error(ActorError::Table, rc));
  if (create) {
    MDB_val wv = val(wanted);
    // Runs for existing tables too, where it rewrites the same bytes.
    if (rc = mdb_put(txn, main, &k, &wv, 0); rc) return support::fail(actor_error(ActorError::Table, rc));
  }
  return dbi;
}

support::Result<std::optional<Bytes>> TableReader::get(MDB_dbi dbi, Bytes key) const {
  if (key.size() > kMaxKeySize) return std::optional<Bytes>();  // never stored
  MDB_val k = val(key), v;
  int rc = mdb_get(txn_, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<Bytes>();
  if (rc) return support::fail(storage(rc));
  // The view holds until the next write in this transaction or its end; copy it to keep it longer.
  return std::optional<Bytes>(bytes(v));
}

support::Status TableReader::scan(MDB_dbi dbi, std::optional<Bytes> from, std::optional<Bytes> to,
                                  const std::function<support::Result<bool>(Bytes, Bytes)>& visit) const {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbi, &cur); rc) return support::fail(storage(rc));
  // Closes the cursor on each way out, including an error returned by visit.
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{cur};
  MDB_val k, v;
  int rc;
  if (from) {
    // Stored keys are at most kMaxKeySize long, and a prefix sorts before
    // what it starts, so seeking to the cut bound and skipping what is still
    // below the full bound finds the first key at or after it.
    Bytes seek = from->subspan(0, std::min(from->size(), kMaxKeySize));
    k = val(seek);
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  } else {
    rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  }
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    Bytes key = bytes(k);
    // Matters only for a cut bound, as the seek already lands at or after a whole one. If keys
    // were limited to 3 bytes, the bound "abcd" would seek "abc", skip a stored "abc" and start at
    // "abd".
    if (from && compare(key, *from) < 0) continue;
    // The upper bound is exclusive: from "b" to "d" visits "b" and "c" but not "d".
    if (to && compare(key, *to) >= 0) return {};
    QIV_TRY(bool more, visit(key, bytes(v)));
    // A false from visit ends the scan early and still counts as success.
    if (!more) return {};
  }
  // MDB_NOTFOUND is the normal end of the table, or an empty one.
  if (rc != MDB_NOTFOUND) return support::fail(storage(rc));
  return {};
}

void TableWriter::account(MDB_dbi dbi, std::size_t bytes) {
  MDB_stat st{};
  std::uint64_t depth = 8, page = 4096;
  if (mdb_stat(txn_, dbi, &st) == 0) {
    depth = st.ms_depth;
    page = st.ms_psize;
  }
  // Twice the tree path with one spare level, plus the pages for the payload. Depth 3, 4096-byte
  // pages and 10000 bytes give 8 + 2 + 1 = 11. The preset depth and page size serve if mdb_stat
  // fails.
  page_bound_ += 2 * (depth + 1) + bytes / page + 1;
}

support::Result<std::optional<std::vector<std::uint8_t>>> TableWriter::insert(MDB_dbi dbi, Bytes key, Bytes value) {
  // An error here, whereas get and remove report such a key as absent, since none can be stored.
  if (key.size() > kMaxKeySize) return support::fail(storage(MDB_BAD_VALSIZE));
  account(dbi, key.size() + value.size());
  std::optional<std::vector<std::uint8_t>> old;
  MDB_val k = val(key), v;
  int rc = mdb_get(txn_, dbi, &k, &v);
  if (rc == 0) {
    auto b = bytes(v);
    // Copied before the put, which may reuse the memory that the view points into.
    old.emplace(b.begin(), b.end());
  } else if (rc != MDB_NOTFOUND) {
    return support::fail(storage(rc));
  }
  MDB_val nv = val(value);
  if (rc = mdb_put(txn_, dbi, &k, &nv, 0); rc) return support::fail(storage(rc));
  return old;
}

support::Result<std::optional<std::vector<std::uint8_t>>> TableWriter::remove(MDB_dbi dbi, Bytes key) {
  if (key.size() > kMaxKeySize) return std::optional<std::vector<std::uint8_t>>();
  std::optional<std::vector<std::uint8_t>> old;
  MDB_val k = val(key), v;
  int rc = mdb_get(txn_, dbi, &k, &v);
  // An absent key is a success with no old value, and adds nothing to the page bound.
  if (rc == MDB_NOTFOUND) return old;
  if (rc) return support::fail(storage(rc));
  auto b = bytes(v);
  old.emplace(b.begin(), b.end());
  account(dbi, 0);
  if (rc = mdb_del(txn_, dbi, &k, nullptr); rc) return support::fail(storage(rc));
  return old;
}

support::Result<std::uint64_t> TableWriter::remove_range(MDB_dbi dbi, std::optional<Bytes> from,
                                                         std::optional<Bytes> to) {
  // Keys are copied out first, so that nothing is deleted while the scan's cursor is open or its
  // views are in use. Memory grows with the number of keys in the range.
  std::vector<std::vector<std::uint8_t>> keys;
  QIV_TRY_VOID(scan(dbi, from, to, [&](Bytes k, Bytes) -> support::Result<bool> {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const auto& key : keys) {
    account(dbi, 0);
    MDB_val k = val(key);
    // Each key was just seen in this transaction, so even MDB_NOTFOUND is an error. Deletions made
    // before a failure stay in the transaction until it is aborted.
    if (int rc = mdb_del(txn_, dbi, &k, nullptr); rc) return support::fail(storage(rc));
  }
  return keys.size();
}

namespace {
support::Result<TableHandles> open_four(MDB_txn* txn, bool create) {
  TableHandles h;
  QIV_TRY(h.blobs, open_table(txn, kBlobsTable, create));
  QIV_TRY(h.tags, open_table(txn, kTagsTable, create));
  QIV_TRY(h.inline_data, open_table(txn, kInlineDataTable, create));
  QIV_TRY(h.inline_outboard, open_table(txn, kInlineOutboardTable, create));
  return h;
}
}  // namespace

support::Result<Tables> Tables::open(MDB_txn* txn) {
  // Creates whatever is missing, so the tables exist for later snapshots once this transaction
  // commits.
  QIV_TRY(auto h, open_four(txn, true));
  return Tables(txn, h);
}

support::Result<ReadOnlyTables> ReadOnlyTables::open(const std::shared_ptr<Env>& env) {
  auto txn = Txn::begin_read(env);
  if (!txn) return support::fail(actor_error(ActorError::Transaction, std::move(txn).error()));
  // A read transaction cannot create tables, so this fails until a write transaction has created
  // and committed all four.
  QIV_TRY(auto h, open_four(txn->get(), false));
  // Moving the Txn keeps the same LMDB transaction, so the handles opened through it remain
  // usable.
  return ReadOnlyTables(std::move(*txn), h);
}

}  // namespace varrow_blobs::store::fs::meta
