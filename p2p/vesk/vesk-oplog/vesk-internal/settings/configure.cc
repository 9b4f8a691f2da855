/*
 * Gives each setting a shared cell with its default value, and copies a record's values into fresh
 * cells for a fork.
 */
#include "vesk-internal/settings/configure.h"

namespace vesk_internal {

Configure::Configure()
    : text_style_config_(std::make_shared<StyleTable>(StyleConfigMap::default_rich_text_config())),
      record_timestamp_(std::make_shared<std::atomic<bool>>(false)),
      merge_interval_(std::make_shared<std::atomic<std::int64_t>>(kDefaultMergeInterval)),
      detached_editing_(std::make_shared<std::atomic<bool>>(false)),
      deleted_roots_(std::make_shared<DeletedRoots>()),
      decoded_value_cache_limit_(
          std::make_shared<std::atomic<std::size_t>>(kDefaultDecodedValueCacheLimit)) {}

Configure Configure::fork_values() const {
  Configure out;
  {
    // The two tables have separate locks because out was just built with its own. The block ends
    // both guards before the other settings are copied.
    auto style = text_style_config_->read();
    *out.text_style_config_->write() = *style;
  }
  // Values are copied one by one, so a setter running on another thread may land between two of
  // them.
  out.set_record_timestamp(record_timestamp());
  out.set_merge_interval(merge_interval());
  out.set_detached_editing(detached_editing());
  out.set_decoded_value_cache_limit(decoded_value_cache_limit());
  return out;
}

}  // namespace vesk_internal
