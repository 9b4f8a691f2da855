/*
 * Counts the live temp tags by hash and format within each scope, so that a listing shows what is
 * held right now. TempTags::create raises a count and returns a TempTag with a weak pointer to its
 * scope; release, run on destruction and before a move assignment, lowers it again. A scope's own
 * mutex guards its counters.
 */
#include "varrow-blobs/util/temp_tag.h"

#include <fmt/format.h>

#include "support/log.h"

namespace varrow_blobs::api::proto {
std::string Scope::debug(bool pretty) const {
  if (value == 0) return "Global";
  return pretty ? fmt::format("Scope(\n    {},\n)", value) : fmt::format("Scope({})", value);
}
}  // namespace varrow_blobs::api::proto

namespace varrow_blobs::util::temp_tag {

namespace {
constexpr std::string_view kTarget = "varrow_blobs::util::temp_tag";
}

std::string TempCounters::debug() const { return fmt::format("TempCounters {{ raw: {}, hash_seq: {} }}", raw, hash_seq); }

void TempCounterMap::inc(const HashAndFormat& v) {
  // The lookup adds an entry with fresh counters when the hash is new.
  auto& c = map_[v.hash];
  (v.format == BlobFormat::Raw ? c.raw : c.hash_seq) += 1;
}

// Returns false only when the hash has no entry. An entry goes away once both counts are zero, so
// the map holds no hash without a live count.
bool TempCounterMap::dec(const HashAndFormat& v) {
  auto it = map_.find(v.hash);
  if (it == map_.end()) return false;
  auto& n = v.format == BlobFormat::Raw ? it->second.raw : it->second.hash_seq;
  if (n > 0) --n;
  if (it->second.empty()) map_.erase(it);
  return true;
}

// Gives one element per hash and format however high the count is: raw 3 and hash_seq 1 yield two
// elements.
std::vector<HashAndFormat> TempCounterMap::to_vec() const {
  std::vector<HashAndFormat> out;
  for (const auto& [h, c] : map_) {
    if (c.raw > 0) out.push_back(HashAndFormat::raw(h));
    if (c.hash_seq > 0) out.push_back(HashAndFormat::hash_seq(h));
  }
  return out;
}

std::string TempCounterMap::debug() const {
  std::string out = "TempCounterMap({";
  bool first = true;
  for (const auto& [h, c] : map_) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", h.debug(), c.debug());
    first = false;
  }
  return out + "})";
}

void TempTagScope::on_create(const HashAndFormat& v) {
  QIV_TRACE(kTarget, "Creating temp tag {}", v.debug());
  std::lock_guard lock(mutex_);
  counters_.inc(v);
}

void TempTagScope::on_drop(const HashAndFormat& v) {
  QIV_TRACE(kTarget, "Dropping temp tag {}", v.debug());
  std::lock_guard lock(mutex_);
  if (!counters_.dec(v)) QIV_WARN(kTarget, "Decrementing non-existent temp tag");
}

std::vector<HashAndFormat> TempTagScope::list() const {
  std::lock_guard lock(mutex_);
  return counters_.to_vec();
}

std::string TempTagScope::debug() const {
  std::lock_guard lock(mutex_);
  return fmt::format("TempTagScope(Mutex {{ data: {} }})", counters_.debug());
}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    // The old tag has to be dropped before its value and scope are overwritten. Moving the scope
    // pointer then empties the source, so its destructor drops nothing.
    release();
    value_ = o.value_;
    scope_ = std::move(o.scope_);
  }
  return *this;
}

TempTag::~TempTag() { release(); }

void TempTag::release() {
  // Emptying scope_ first makes a second release do nothing. If the scope itself is gone, lock()
  // gives null and there is no count left to lower.
  auto weak = std::move(scope_);
  scope_.reset();
  if (auto scope = weak.lock()) scope->on_drop(value_);
}

std::pair<Scope, std::shared_ptr<TempTagScope>> TempTags::create_scope() {
  const Scope scope{++next_scope_};
  auto& slot = scopes_[scope.value];
  // The slot can exist already if create was called with this number earlier; its counts are then
  // kept.
  if (!slot) slot = std::make_shared<TempTagScope>();
  return {scope, slot};
}

TempTag TempTags::create(Scope scope, const HashAndFormat& value) {
  auto& slot = scopes_[scope.value];
  if (!slot) slot = std::make_shared<TempTagScope>();
  // Counted before the tag exists, so the tag's drop always has a count to take back.
  slot->on_create(value);
  return TempTag(value, std::weak_ptr<TagDrop>(std::static_pointer_cast<TagDrop>(slot)));
}

// Joins the scopes' lists without merging them: a value held in two scopes appears twice.
std::vector<HashAndFormat> TempTags::list() const {
  std::vector<HashAndFormat> out;
  for (const auto& [n, scope] : scopes_) {
    auto part = scope->list();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace varrow_blobs::util::temp_tag
