/*
 * Builds and searches error chains, kept as a vector with the outermost link first. Every public
 * way to make an Error puts in at least one link, which message() and code() rely on when they
 * read the front. Context goes in at the front and causes go on at the back, so printing is one
 * walk from start to end.
 */
#include "support/error.h"

#include <cstring>

namespace support {

std::string_view to_string(FailKind kind) {
  switch (kind) {
    case FailKind::NotReachable: return "NotReachable";
    case FailKind::Refused: return "Refused";
    case FailKind::WrongCode: return "WrongCode";
    case FailKind::Cancelled: return "Cancelled";
    case FailKind::NotStarted: return "NotStarted";
    case FailKind::Other: return "Other";
    case FailKind::NoRoom: return "NoRoom";
  }
  // Reached just for a value outside the enumerators.
  return "Other";
}

namespace {

class CommonCategory final : public ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "support"; }
  std::string message(int code) const override {
    switch (static_cast<CommonError>(code)) {
      case CommonError::TimedOut: return "deadline has elapsed";
      case CommonError::Cancelled: return "operation cancelled";
      case CommonError::Closed: return "channel closed";
    }
    return "unknown error";
  }
  std::optional<FailKind> kind_of(int code) const override {
    // Of the shared codes, a time-out alone implies a failure kind; the others leave it open.
    if (static_cast<CommonError>(code) == CommonError::TimedOut) return FailKind::NotReachable;
    return std::nullopt;
  }
};

}  // namespace

const ClassifiedCategory& common_category() {
  // Never destroyed, as the standard library's own categories: a thread
  // still ending its work while the process exits may make an error of it.
  static const CommonCategory* const category = new CommonCategory;
  return *category;
}

Error::Error(std::string message) { chain_.push_back({std::move(message), {}, std::nullopt}); }

Error::Error(std::error_code code) { chain_.push_back({code.message(), code, std::nullopt}); }

Error::Error(std::error_code code, std::string message) {
  chain_.push_back({std::move(message), code, std::nullopt});
}

Error Error::failed(FailKind kind, std::string why) {
  // The private default constructor leaves the chain empty, so a link must be added before the
  // value is returned.
  Error e;
  e.chain_.push_back({std::move(why), {}, kind});
  return e;
}

Error Error::from_errno(int errno_value) {
  std::error_code code(errno_value, std::generic_category());
  return Error(code, fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
}

Error Error::transparent(std::error_code code, Error source) {
  Error e;
  // The wrapper's code sits at the front, where code() and is() look, while the source's links
  // keep their own codes behind it.
  e.chain_.push_back({code.message(), code, std::nullopt, true});
  for (auto& link : source.chain_) e.chain_.push_back(std::move(link));
  return e;
}

Error&& Error::context(std::string message) && {
  // The new front link has no code, so is() no longer matches the earlier code afterwards; has()
  // and find() still do, as they search the whole chain.
  chain_.insert(chain_.begin(), {std::move(message), {}, std::nullopt});
  return std::move(*this);
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), {std::move(message), {}, std::nullopt});
  return *this;
}

Error&& Error::caused_by(Error cause) && {
  for (auto& link : cause.chain_) chain_.push_back(std::move(link));
  return std::move(*this);
}

const ErrorLink* Error::find(const std::error_category& category) const {
  for (const auto& link : chain_) {
    // A link without a code holds a default error_code, which belongs to the system category with
    // value 0. Testing the code first keeps such links from matching a search for that category.
    // Categories are compared by address.
    if (link.code && &link.code.category() == &category) return &link;
  }
  return nullptr;
}

bool Error::has(std::error_code code) const {
  for (const auto& link : chain_) {
    if (link.code == code) return true;
  }
  return false;
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& link : chain_) {
    // Skipping here also skips the separator, so a wrapper around "open: denied" prints as "open:
    // denied".
    if (link.transparent) continue;
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

}  // namespace support
