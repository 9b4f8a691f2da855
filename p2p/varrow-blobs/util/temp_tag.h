// Temporary tags: in-memory protection of a hash and format, beside the
// persistent tags of the database. While a `TempTag` is alive its value is
// counted in its scope; everything counted in any scope is a root for the
// garbage collector. Scopes are numbered: 0 is the global scope, every other
// number a scope the store opened for one batch.
//
// Thread-safety: the registry `TempTags` belongs to the store actor's task.
// A `TempTagScope` is shared; its mutex guards its counters for one count or
// one listing. A `TempTag` may be dropped on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "varrow-blobs/hash.h"

namespace varrow_blobs::api::proto {

struct Scope {
  std::uint64_t value = 0;
  static constexpr Scope global() { return {0}; }
  // "Global", or "Scope(7)"; the pretty form puts the number on its own line.
  std::string debug(bool pretty = false) const;
  std::string display() const { return std::to_string(value); }
  auto operator<=>(const Scope&) const = default;
};

}  // namespace varrow_blobs::api::proto

namespace varrow_blobs::util::temp_tag {

using api::proto::Scope;

struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;
  bool empty() const { return raw == 0 && hash_seq == 0; }
  std::string debug() const;
};

// No entry has both counts 0.
class TempCounterMap {
 public:
  void inc(const HashAndFormat& value);
  // Returns false when the hash has no entry.
  bool dec(const HashAndFormat& value);
  std::vector<HashAndFormat> to_vec() const;
  bool contains(const Hash& hash) const { return map_.contains(hash); }
  std::string debug() const;

 private:
  std::map<Hash, TempCounters> map_;
};

class TagDrop {
 public:
  virtual ~TagDrop() = default;
  virtual void on_drop(const HashAndFormat& value) = 0;
  virtual std::string debug() const = 0;
};

class TagCounter : public TagDrop {
 public:
  virtual void on_create(const HashAndFormat& value) = 0;
};

class TempTagScope final : public TagCounter {
 public:
  void on_create(const HashAndFormat& value) override;
  void on_drop(const HashAndFormat& value) override;
  std::vector<HashAndFormat> list() const;
  std::string debug() const override;

 private:
  mutable std::mutex mutex_;
  TempCounterMap counters_;
};

// Protection of one value; counted down in its scope when dropped, unless
// the scope is gone already or the tag was leaked.
class TempTag {
 public:
  TempTag(HashAndFormat value, std::weak_ptr<TagDrop> scope) : value_(value), scope_(std::move(scope)) {}
  TempTag(TempTag&& o) noexcept = default;
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag();

  const HashAndFormat& hash_and_format() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  BlobFormat format() const { return value_.format; }
  // Detaches the tag: its count stays as long as its scope lives.
  void leak() { scope_.reset(); }

 private:
  void release();
  HashAndFormat value_;
  std::weak_ptr<TagDrop> scope_;
};

class TempTags {
 public:
  std::pair<Scope, std::shared_ptr<TempTagScope>> create_scope();
  TempTag create(Scope scope, const HashAndFormat& value);
  std::vector<HashAndFormat> list() const;
  // Ends a batch scope: its counts are gone at once.
  void end_scope(Scope scope) { scopes_.erase(scope.value); }

 private:
  std::uint64_t next_scope_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TempTagScope>> scopes_;
};

}  // namespace varrow_blobs::util::temp_tag
