/*
 * Checks the counting of temporary tags through the registry, its scopes and the tags themselves,
 * and the text their types print. The tests hold each tag in an optional, so that `reset()` drops
 * it at a chosen moment, and then compare the lists of one scope and of the whole registry. Where
 * a count down could log a warning, a `Warnings` object captures the output around that step
 * alone.
 */
#include "varrow-blobs/util/temp_tag.h"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "support/log.h"

namespace varrow_blobs::util::temp_tag {
namespace {

Hash h(std::uint8_t n) {
  Hash::Bytes b{};
  b[0] = n;
  return Hash(b);
}

// The registry keeps its scopes in an unordered map, so the order between scopes is not fixed;
// sorting makes a list drawn from several scopes comparable.
std::vector<HashAndFormat> sorted(std::vector<HashAndFormat> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::pair(a.hash, a.format) < std::pair(b.hash, b.format);
  });
  return v;
}

// The scope's own warnings, from standard error.
class Warnings {
 public:
  Warnings() {
    support::log::install("varrow_blobs::util::temp_tag=warn");
    ::testing::internal::CaptureStderr();
  }
  // Ends both the capture and the logging, so call it once per object. googletest allows one
  // stderr capture at a time: a later `Warnings` needs this one finished.
  std::string take() {
    auto text = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    return text;
  }
};

TEST(TempTags, ScopesCountEachValueAndFormat) {
  TempTags tags;
  EXPECT_TRUE(tags.list().empty());
  auto [s1, scope1] = tags.create_scope();
  auto [s2, scope2] = tags.create_scope();
  EXPECT_EQ(s1.value, 1u);
  EXPECT_EQ(s2.value, 2u);
  EXPECT_TRUE(tags.list().empty());  // empty scopes list nothing

  const auto raw = HashAndFormat::raw(h(1));
  const auto seq = HashAndFormat::hash_seq(h(1));
  std::optional<TempTag> a(tags.create(s1, raw));
  std::optional<TempTag> b(tags.create(s1, raw));
  std::optional<TempTag> c(tags.create(s1, seq));
  std::optional<TempTag> g(tags.create(Scope::global(), raw));
  EXPECT_EQ(scope1->list(), (std::vector<HashAndFormat>{raw, seq}));
  // Counted in two scopes: listed twice.
  EXPECT_EQ(sorted(tags.list()), (std::vector<HashAndFormat>{raw, raw, seq}));

  // The raw count goes from 2 to 1, so the value stays listed.
  a.reset();
  EXPECT_EQ(scope1->list(), (std::vector<HashAndFormat>{raw, seq}));
  // Now raw is 0 but hash_seq is still 1: the entry stays and lists one format.
  b.reset();
  EXPECT_EQ(scope1->list(), (std::vector<HashAndFormat>{seq}));
  c.reset();
  EXPECT_TRUE(scope1->list().empty());
  EXPECT_EQ(scope1->debug(), "TempTagScope(Mutex { data: TempCounterMap({}) })");
  EXPECT_EQ(tags.list(), (std::vector<HashAndFormat>{raw}));  // the global one
  g.reset();
  EXPECT_TRUE(tags.list().empty());
}

TEST(TempTags, EndedScopesAndLeakedTags) {
  TempTags tags;
  auto [s, scope] = tags.create_scope();
  // Watches the scope without owning it; once the local pointer is reset, the registry is the only
  // owner left.
  std::weak_ptr<TempTagScope> weak = scope;
  scope.reset();  // the registry still holds it
  const auto v = HashAndFormat::raw(h(2));
  std::optional<TempTag> alive(tags.create(s, v));
  std::optional<TempTag> leaked(tags.create(Scope::global(), v));
  leaked->leak();
  leaked.reset();  // changes nothing: still counted in the global scope
  EXPECT_EQ(tags.list(), (std::vector<HashAndFormat>{v, v}));

  Warnings warnings;
  tags.end_scope(s);
  EXPECT_TRUE(weak.expired());  // no tag keeps a scope alive
  EXPECT_EQ(tags.list(), (std::vector<HashAndFormat>{v}));
  alive.reset();  // its scope is gone: no count, no warning
  EXPECT_EQ(tags.list(), (std::vector<HashAndFormat>{v}));
  EXPECT_EQ(warnings.take(), "");
}

TEST(TempTags, CountingDownWhatWasNeverCounted) {
  TempTagScope scope;
  scope.on_create(HashAndFormat::raw(h(3)));
  {
    Warnings warnings;
    scope.on_drop(HashAndFormat::raw(h(4)));
    EXPECT_NE(warnings.take().find("Decrementing non-existent temp tag"), std::string::npos);
  }
  {
    // The other format of a counted hash: stays at zero, silently.
    Warnings warnings;
    scope.on_drop(HashAndFormat::hash_seq(h(3)));
    EXPECT_EQ(warnings.take(), "");
  }
  // raw is still 1, and hash_seq did not wrap below 0, which would have listed a second value.
  EXPECT_EQ(scope.list(), (std::vector<HashAndFormat>{HashAndFormat::raw(h(3))}));
  scope.on_create(HashAndFormat::hash_seq(h(3)));
  // hash_seq is now 1, as the earlier count down left no debt, so the entry outlives its raw
  // count.
  scope.on_drop(HashAndFormat::raw(h(3)));
  EXPECT_EQ(scope.list(), (std::vector<HashAndFormat>{HashAndFormat::hash_seq(h(3))}));
}

TEST(TempTags, ScopeText) {
  EXPECT_EQ(Scope::global().debug(), "Global");
  EXPECT_EQ(Scope::global().display(), "0");
  EXPECT_EQ(Scope{7}.debug(), "Scope(7)");
  EXPECT_EQ(Scope{7}.debug(true), "Scope(\n    7,\n)");
  EXPECT_EQ(Scope{7}.display(), "7");
  EXPECT_EQ((TempCounters{2, 0}).debug(), "TempCounters { raw: 2, hash_seq: 0 }");
}

}  // namespace
}  // namespace varrow_blobs::util::temp_tag
