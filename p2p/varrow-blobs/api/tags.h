// The tag half of the store client: setting a named tag, listing tags by
// name range (and by prefix), and listing the values that live temporary
// tags protect. Each call is one request to the store; listings are read
// from one committed state of the tags table. `Tags` is a cheap handle for
// any number of tasks; a listing stream belongs to one task.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "varrow-blobs/api/client.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/tag.h"

namespace varrow_blobs::api::tags {

using store::fs::meta::TagInfo;

struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;  // included
  std::optional<Tag> to;    // excluded
  // Every tag whose name starts with `prefix`, of both formats.
  static ListTagsRequest prefix(std::span<const std::uint8_t> prefix);
  static ListTagsRequest prefix(std::string_view prefix) {
    return ListTagsRequest::prefix(
        std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
  }
  static ListTagsRequest all() { return {}; }
};

class TagStream {
 public:
  explicit TagStream(proto::Rx<store::fs::meta::ListTagsItem> rx) : rx_(std::move(rx)) {}
  // Tags in ascending name order; a failure (also a listing the store cut
  // short) is the last item.
  Task<std::optional<support::Result<TagInfo>>> next();

 private:
  proto::Rx<store::fs::meta::ListTagsItem> rx_;
  bool ended_ = false;
};

class TempTagStream {
 public:
  explicit TempTagStream(proto::Rx<proto::ListTempTagsItem> rx) : rx_(std::move(rx)) {}
  // The protected values in no fixed order; a failure (also a listing the
  // store cut short) is the last item.
  Task<std::optional<support::Result<HashAndFormat>>> next();

 private:
  proto::Rx<proto::ListTempTagsItem> rx_;
  bool ended_ = false;
};

class Tags {
 public:
  explicit Tags(Client client) : client_(std::move(client)) {}

  // Creates or replaces the tag `name`.
  Task<support::Status> set(std::string_view name, const HashAndFormat& value) const {
    return set_with_opts(Tag(name), value);
  }
  Task<support::Status> set_with_opts(Tag name, HashAndFormat value) const;
  // Fails with the send error when the store is gone.
  Task<support::Result<TagStream>> list_with_opts(ListTagsRequest req) const;
  Task<support::Result<TempTagStream>> list_temp_tags() const;

 private:
  Client client_;
};

}  // namespace varrow_blobs::api::tags
