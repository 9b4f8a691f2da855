// A std::error_category for an enum of fixed messages, so each error type of
// the protocol states its texts once, as a table. Categories are immutable
// singletons; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace varrow_blobs::util {

class TableCategory final : public std::error_category {
 public:
  // messages[i] is the text of code i + 1.
  constexpr TableCategory(const char* name, std::span<const std::string_view> messages)
      : name_(name), messages_(messages) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override {
    if (code < 1 || static_cast<std::size_t>(code) > messages_.size()) return std::string(name_) + " error";
    return std::string(messages_[static_cast<std::size_t>(code - 1)]);
  }

 private:
  const char* name_;
  std::span<const std::string_view> messages_;
};

}  // namespace varrow_blobs::util
