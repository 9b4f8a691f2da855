// The contract an instance of the tree supplies (`BTreeTrait`): the element
// type, the summary of a subtree (`Cache`) with its default "summary of
// nothing", the type of a change to a summary (`CacheDiff`, default "no
// change"), and the hooks that compute them. An instance is a class with
// static members:
//
//   using Elem, Cache, CacheDiff;
//   static constexpr bool use_diff;   whether a change below a node may be
//                                     pushed up by adding one difference
//   static Cache get_elem_cache(const Elem&);
//   static CacheDiff calc_cache_internal(Cache&, std::span<const Child<Cache>>);
//                                     overwrite the summary from the children,
//                                     return new minus old
//   static void add_cache_diff(Cache&, const CacheDiff&);
//   static CacheDiff diff_from_cache(const Cache&);  adding a whole summary
//   static void merge_diffs(CacheDiff&, const CacheDiff&);
//   static CacheDiff cache_difference(const Cache& new_, const Cache& old);
//
// The tree relies on calc_cache_internal depending only on the children and
// returning exactly the change it made, and on add_cache_diff with that change
// turning any summary that includes the old one into one that includes the new.
#pragma once

#include <concepts>
#include <span>
#include <string>

#include <fmt/format.h>

#include "fanleaf/index.h"
#include "fanleaf/rle.h"

namespace fanleaf {

// One entry of an internal node: a child and the summary of its subtree.
template <class Cache>
struct Child {
  ArenaIndex index;
  Cache cache;

  bool is_leaf() const { return index.is_leaf(); }
  bool is_internal() const { return index.is_internal(); }
};

template <class T>
concept BTreeTrait =
    rle::Element<typename T::Elem> && std::regular<typename T::Cache> &&
    std::default_initializable<typename T::CacheDiff> && std::copyable<typename T::CacheDiff> &&
    requires(const typename T::Elem& e, typename T::Cache& c, const typename T::Cache& cc,
             typename T::CacheDiff& d, const typename T::CacheDiff& cd,
             std::span<const Child<typename T::Cache>> children) {
      { T::use_diff } -> std::convertible_to<bool>;
      { T::get_elem_cache(e) } -> std::same_as<typename T::Cache>;
      { T::calc_cache_internal(c, children) } -> std::same_as<typename T::CacheDiff>;
      T::add_cache_diff(c, cd);
      { T::diff_from_cache(cc) } -> std::same_as<typename T::CacheDiff>;
      T::merge_diffs(d, cd);
      { T::cache_difference(cc, cc) } -> std::same_as<typename T::CacheDiff>;
    };

}  // namespace fanleaf

template <class Cache>
struct fmt::formatter<fanleaf::Child<Cache>> {
  bool alt = false;
  constexpr auto parse(format_parse_context& ctx) { return fanleaf::debug::parse_alternate(ctx, alt); }
  template <class Ctx>
  auto format(const fanleaf::Child<Cache>& c, Ctx& ctx) const {
    std::string s = fanleaf::debug::struct_form(
        alt, "Child",
        {{"index", fmt::format(fmt::runtime(alt ? "{:#}" : "{}"), c.index)}, {"cache", fmt::format("{}", c.cache)}});
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
