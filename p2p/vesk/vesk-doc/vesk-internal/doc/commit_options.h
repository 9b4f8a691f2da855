// `CommitOptions`: what a commit is told about the change it makes: an
// explicit timestamp (seconds), the origin label of its events, a commit
// message, and whether the next transaction opens right after it. The
// default leaves everything absent and renews; the transaction barrier and
// the release of a document commit with everything absent and no renewal.
//
// A plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk-common/internal_string.h"

namespace vesk_internal {

struct CommitOptions {
  std::optional<std::int64_t> timestamp;
  std::optional<vesk_common::InternalString> origin;
  std::optional<std::shared_ptr<const std::string>> commit_msg;
  bool renew_after_commit = true;

  static CommitOptions none_no_renew() {
    CommitOptions o;
    o.renew_after_commit = false;
    return o;
  }
  CommitOptions set_commit_msg(std::string_view text) && {
    commit_msg = std::make_shared<const std::string>(text);
    return std::move(*this);
  }
  CommitOptions set_origin(std::string_view text) && {
    origin = vesk_common::InternalString(text);
    return std::move(*this);
  }
};

}  // namespace vesk_internal
