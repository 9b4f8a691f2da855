/*
 * Stores short strings inside one machine word and shares longer ones through a process-wide set
 * of reference-counted bodies. The constructor chooses the form; long texts go through
 * get_or_init_internalized_string, which finds or adds the body under the set's mutex. The set
 * holds one counted reference of its own, so a count of 2 means a single handle is left, and
 * release() then removes the entry. Bodies that slip past that step wait for a sweep, which an
 * insert starts once the table has grown to a threshold.
 */
#include "vesk-common/internal_string.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "vesk-common/panic.h"

namespace vesk_common {

struct InternalString::Body {
  std::atomic<std::size_t> refs;
  std::string text;
};

// Adds no reference: the caller must already have counted the one that the new handle takes over.
InternalString make_interned(InternalString::Body* body) noexcept {
  return InternalString(reinterpret_cast<std::uintptr_t>(body));
}

struct StringSetAccess {
  using Body = InternalString::Body;
};

namespace {

using Body = StringSetAccess::Body;

// The process-wide set keeps the seed it was made with: a test that fixes
// the process's seed later must not lose the strings interned before.
struct BodyHash {
  using is_transparent = void;
  std::uint64_t seed = fast_hash_seed();
  std::size_t operator()(std::string_view s) const { return fast_hash_str(s, seed); }
  std::size_t operator()(const Body* b) const { return fast_hash_str(b->text, seed); }
};
struct BodyEq {
  using is_transparent = void;
  // Bodies compare by text, not address, and a plain string_view can be looked up without building
  // a body.
  static std::string_view text(const Body* b) { return b->text; }
  static std::string_view text(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return text(a) == text(b);
  }
};

constexpr std::size_t kFirstSweepThreshold = 65'536;
constexpr std::size_t kShrinkFloor = 128;

struct StringSet {
  std::mutex mutex;
  std::unordered_set<Body*, BodyHash, BodyEq> set;
  std::size_t sweep_threshold = kFirstSweepThreshold;

  // Entries the table can take before it grows: bucket count times load factor.
  std::size_t capacity() const {
    return static_cast<std::size_t>(static_cast<double>(set.bucket_count()) * set.max_load_factor());
  }
  void shrink_to_fit() { set.rehash(0); }

  // Removes the bodies that only the set still holds.
  void sweep() {
    std::size_t removed = 0;
    for (auto it = set.begin(); it != set.end();) {
      Body* b = *it;
      // A count of 1 arises when two handles go at once: both read 3, both skip the locked path in
      // release(), and both subtract. Nobody can revive such a body here, since a new handle would
      // have to come from the set, whose lock the caller holds.
      if (b->refs.load(std::memory_order_acquire) < 2) {
        // Erased before it is deleted, as the set may still hash the text while unlinking the
        // entry.
        it = set.erase(it);
        delete b;
        ++removed;
      } else {
        ++it;
      }
    }
    // size() is what remains: with 40 removed and 60 left, 40 > 30 and the table shrinks.
    if (removed > set.size() / 2) shrink_to_fit();
    // Doubles even if little was removed, so that many long-lived strings do not cause a full scan
    // on each insert.
    sweep_threshold *= 2;
  }
};

// Created on first use and never destroyed, so values held by other static
// objects can still be released at exit.
StringSet& string_set() {
  static StringSet* set = new StringSet;
  return *set;
}

std::unique_lock<std::mutex> lock_set(StringSet& s) { return std::unique_lock(s.mutex); }

}  // namespace

InternalString::InternalString(std::string_view text) {
  if (text.size() <= kMaxInline) {
    // The low byte holds the tag and, in its upper four bits, the length; the text follows from
    // the second byte. On a little-endian machine "ab" gives 0x626120 plus the tag bits.
    word_ = kInlineTag | (static_cast<std::uintptr_t>(text.size()) << 4);
    std::uintptr_t bytes = 0;
    std::memcpy(&bytes, text.data(), text.size());
    word_ |= bytes << 8;
  } else {
    InternalString s = internal_string::get_or_init_internalized_string(text);
    word_ = s.word_;
    // The reference now belongs to this object; s is left as an empty inline string, so its
    // release does nothing.
    s.word_ = kInlineTag;
  }
}

InternalString::InternalString(const InternalString& other) noexcept : word_(other.word_) {
  // Relaxed order is enough, because the source handle keeps the body alive during the copy.
  if (!is_inline()) body()->refs.fetch_add(1, std::memory_order_relaxed);
}

InternalString& InternalString::operator=(const InternalString& other) noexcept {
  if (this != &other) {
    // The copy takes its reference before the old value is released, so assigning between two
    // handles of one body cannot free it midway.
    InternalString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InternalString& InternalString::operator=(InternalString&& other) noexcept {
  // On self-assignment release() would reset word_ before it is read back, losing the text.
  if (this != &other) {
    release();
    word_ = other.word_;
    other.word_ = kInlineTag;
  }
  return *this;
}

std::string_view InternalString::as_str() const noexcept {
  if (is_inline()) {
    // Points into this object, so the view is valid only while the object lives and is neither
    // moved from nor assigned.
    return {reinterpret_cast<const char*>(&word_) + 1, static_cast<std::size_t>((word_ >> 4) & 0x0F)};
  }
  return body()->text;
}

std::string InternalString::debug() const { return "InternalString(" + quoted(as_str()) + ")"; }

void InternalString::release() noexcept {
  if (is_inline()) return;
  Body* b = body();
  word_ = kInlineTag;
  if (b->refs.load(std::memory_order_acquire) == 2) {
    StringSet& s = string_set();
    auto lock = lock_set(s);
    // Checked again under the lock: another thread may have interned the
    // same text meanwhile, and then the entry must stay.
    if (b->refs.load(std::memory_order_acquire) == 2) {
      auto it = s.set.find(b);
      // The lookup matches by text, so the address is compared too before the entry is erased.
      if (it != s.set.end() && *it == b) {
        s.set.erase(it);
        // Gives up the set's reference, 2 to 1; the subtraction at the end then takes this
        // handle's, 1 to 0, and deletes the body.
        b->refs.fetch_sub(1, std::memory_order_acq_rel);
        if (s.set.size() < s.capacity() / 2 && s.capacity() > kShrinkFloor) s.shrink_to_fit();
      }
    }
  }
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

namespace internal_string {

InternalString get_or_init_internalized_string(std::string_view text) {
  if (text.size() <= InternalString::kMaxInline) return InternalString(text);
  StringSet& s = string_set();
  // Held from lookup through counting or inserting, so two threads cannot add the same text twice,
  // and a release() waiting for the lock sees the raised count.
  auto lock = lock_set(s);
  if (!s.set.empty()) {
    auto it = s.set.find(text);
    if (it != s.set.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return make_interned(*it);
    }
  }
  // Starts at 2, one for the set and one for the returned handle; with less, the sweep below could
  // delete the new body.
  auto* body = new Body{{2}, std::string(text)};
  s.set.insert(body);
  if (s.capacity() >= s.sweep_threshold) s.sweep();
  return make_interned(body);
}

StringSetStats string_set_stats() {
  StringSet& s = string_set();
  auto lock = lock_set(s);
  return {s.set.size(), s.capacity(), s.sweep_threshold};
}

// Short texts are never put in the set, so this is false for them even while handles with that
// text exist.
bool string_set_contains(std::string_view text) {
  StringSet& s = string_set();
  auto lock = lock_set(s);
  return s.set.find(text) != s.set.end();
}

}  // namespace internal_string
}  // namespace vesk_common
