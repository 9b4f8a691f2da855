// The tables of the metadata database `blobs.db` (an LMDB environment kept
// in one file, one named database per table), their declarations, and the
// two table sets through which commands see them: `Tables` inside the
// actor's write transaction and `ReadOnlyTables`, a self-contained read
// snapshot that may be handed to another task.
//
// LMDB keeps no types, so each table's declaration (key and value type
// names and widths) is stored beside it, under "decl:<table>" in the
// environment's main database, and checked on every open.
//
// Thread-safety: a `Tables` belongs to the thread of its write transaction.
// A `ReadOnlyTables` may move between threads (the environment is opened
// with MDB_NOTLS) but is read by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <lmdb.h>

#include "support/error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/delete_set.h"

namespace varrow_blobs::store::fs::meta {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Widths: 0 marks a variable width.
struct TableDecl {
  std::string_view name;
  std::string_view key_type;
  std::uint32_t key_width;
  std::string_view value_type;
  std::uint32_t value_width;
};
inline constexpr std::string_view kBytesType = "bytes";
inline constexpr std::string_view kTextType = "text";
inline constexpr TableDecl kBlobsTable{"blobs-0", kHashTypeName, 32, "EntryState", 0};
inline constexpr TableDecl kTagsTable{"tags-0", "Tag", 0, kHashAndFormatTypeName, 33};
inline constexpr TableDecl kInlineDataTable{"inline-data-0", kHashTypeName, 32, kBytesType, 0};
inline constexpr TableDecl kInlineOutboardTable{"inline-outboard-0", kHashTypeName, 32, kBytesType, 0};
inline constexpr TableDecl kMetaTable{"meta-0", kTextType, 0, kBytesType, 0};

// LMDB refuses longer keys.
inline constexpr std::size_t kMaxKeySize = 511;

// The open environment. Dropping it closes the database.
class Env {
 public:
  // Opens (creating) the file at `path` with MDB_NOSUBDIR | MDB_NOTLS.
  static support::Result<std::shared_ptr<Env>> open(const std::string& path, std::size_t map_size);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  MDB_env* get() const { return env_; }
  std::size_t map_size() const;
  // Grows the map; no transaction of this process may be open.
  support::Status set_map_size(std::size_t size);
  // Read transactions alive now (snapshots included).
  int live_readers() const { return readers_->load(); }
  const std::shared_ptr<std::atomic<int>>& reader_count() const { return readers_; }

 private:
  explicit Env(MDB_env* env) : env_(env) {}
  MDB_env* env_;
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);
};

// One transaction; aborted when dropped uncommitted. Errors are the raw
// LMDB ones (lmdb_category).
class Txn {
 public:
  static support::Result<Txn> begin_read(const std::shared_ptr<Env>& env);
  static support::Result<Txn> begin_write(const std::shared_ptr<Env>& env, MDB_txn* parent = nullptr);
  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&& o) noexcept;
  ~Txn();
  MDB_txn* get() const { return txn_; }
  support::Status commit();

 private:
  Txn(std::shared_ptr<Env> env, MDB_txn* txn, bool reader);
  void drop();
  std::shared_ptr<Env> env_;
  MDB_txn* txn_ = nullptr;
  bool reader_ = false;
};

// Opens a table, checking (and, when `create`, storing) its declaration.
// Errors: ActorError::Table.
support::Result<MDB_dbi> open_table(MDB_txn* txn, const TableDecl& decl, bool create);

// Read access inside one transaction. Errors are ActorError::Storage.
class TableReader {
 public:
  // The value under `key`; the span is valid until the transaction changes
  // or ends.
  support::Result<std::optional<Bytes>> get(MDB_dbi dbi, Bytes key) const;
  // Visits keys in [from, to) in order (a bound absent is open); `visit`
  // returns false to stop, or an error that ends the scan.
  support::Status scan(MDB_dbi dbi, std::optional<Bytes> from, std::optional<Bytes> to,
                       const std::function<support::Result<bool>(Bytes key, Bytes value)>& visit) const;
  MDB_txn* txn() const { return txn_; }

 protected:
  explicit TableReader(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_;
};

// Changes inside the write transaction. Errors are ActorError::Storage.
class TableWriter : public TableReader {
 public:
  explicit TableWriter(MDB_txn* txn) : TableReader(txn) {}
  // Returns the value it replaced.
  support::Result<std::optional<std::vector<std::uint8_t>>> insert(MDB_dbi dbi, Bytes key, Bytes value);
  support::Result<std::optional<std::vector<std::uint8_t>>> remove(MDB_dbi dbi, Bytes key);
  // Removes every row of [from, to); returns how many.
  support::Result<std::uint64_t> remove_range(MDB_dbi dbi, std::optional<Bytes> from, std::optional<Bytes> to);

  // At least as many pages as the changes so far can have taken from the
  // map: each copies its path from the root, may split every page on it,
  // and a big value takes overflow pages. Lets a batch stop while its
  // commit still has room.
  std::uint64_t page_bound() const { return page_bound_; }
  void reset_page_bound() { page_bound_ = 0; }

 private:
  void account(MDB_dbi dbi, std::size_t bytes);
  std::uint64_t page_bound_ = 0;
};

struct TableHandles {
  MDB_dbi blobs = 0, tags = 0, inline_data = 0, inline_outboard = 0;
};

// The read-write set of one write transaction. Deletions of blob files go
// onto `pending` and reach the file transaction only once the command that
// queued them has made it into the transaction.
class Tables : public TableWriter {
 public:
  // Opens (creating) the four tables in order; errors: ActorError::Table.
  static support::Result<Tables> open(MDB_txn* txn);
  Tables(MDB_txn* txn, TableHandles h) : TableWriter(txn), h(h) {}
  void rebind(MDB_txn* txn) { txn_ = txn; }

  void queue_delete(const Hash& hash, std::initializer_list<BaoFilePart> parts) {
    for (auto p : parts) pending.emplace_back(hash, p);
  }

  TableHandles h;
  std::vector<std::pair<Hash, BaoFilePart>> pending;
};

// A read snapshot: its own read transaction and the four tables.
class ReadOnlyTables : public TableReader {
 public:
  // Errors: ActorError::Transaction, ActorError::Table.
  static support::Result<ReadOnlyTables> open(const std::shared_ptr<Env>& env);
  ReadOnlyTables(ReadOnlyTables&&) noexcept = default;
  ReadOnlyTables& operator=(ReadOnlyTables&&) noexcept = default;

  TableHandles h;

 private:
  ReadOnlyTables(Txn txn, TableHandles h) : TableReader(txn.get()), h(h), txn_owner_(std::move(txn)) {}
  Txn txn_owner_;
};

}  // namespace varrow_blobs::store::fs::meta
