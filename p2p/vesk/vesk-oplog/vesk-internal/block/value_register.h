// `ValueRegister`: an ordered list of distinct values with a hash index;
// registering a value gives its position, appending it when new, so that
// positions follow first registration. The block writer keeps its peer,
// key, container and position tables in these. A plain value of one caller.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vesk_internal {

template <class T, class Hash = std::hash<T>>
class ValueRegister {
 public:
  std::size_t register_value(const T& v) {
    auto [it, inserted] = index_.emplace(v, values_.size());
    if (inserted) values_.push_back(v);
    return it->second;
  }
  bool contains(const T& v) const { return index_.contains(v); }
  // The index of a registered value, without registering.
  std::optional<std::size_t> get(const T& v) const {
    auto it = index_.find(v);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<T>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<T> values_;
  std::unordered_map<T, std::size_t, Hash> index_;
};

}  // namespace vesk_internal
