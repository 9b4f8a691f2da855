/*
 * Turns tag calls into commands for the store and reads the answers back. Setting a tag is one
 * command with a one-shot reply. A listing makes a bounded channel, sends its writing end along
 * with the command and wraps the reading end in a stream, which the caller then pulls item by
 * item. Both streams stop for good at the first item that is not a value.
 */
#include "varrow-blobs/api/tags.h"

#include <vector>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::api::tags {

namespace {
constexpr std::string_view kTarget = "varrow_blobs::api::tags";
}

ListTagsRequest ListTagsRequest::prefix(std::span<const std::uint8_t> p) {
  ListTagsRequest req;
  // The prefix itself is the lower bound, and since that bound is included, a tag named exactly
  // like the prefix is listed.
  req.from = Tag::from_bytes(p);
  std::vector<std::uint8_t> next(p.begin(), p.end());
  // The successor of the same length: trailing 0xFF bytes roll over to 0x00.
  for (std::size_t i = next.size(); i-- > 0;) {
    if (next[i] != 0xFF) {
      ++next[i];
      req.to = Tag(support::SharedBytes(std::move(next)));
      return req;
    }
    next[i] = 0x00;
  }
  return req;  // empty, or all 0xFF: no upper bound
}

Task<std::optional<support::Result<TagInfo>>> TagStream::next() {
  using Out = support::Result<TagInfo>;
  if (ended_) co_return std::nullopt;
  auto item = co_await rx_.recv();
  // The channel closed without an end marker. Reporting it as an error keeps a cut-off listing
  // from passing for a full one.
  if (!item) {
    ended_ = true;
    co_return Out(std::unexpected(from_io(
        support::io_error(support::IoKind::UnexpectedEof, "tag listing ended before completion"))));
  }
  if (auto* t = std::get_if<TagInfo>(&*item)) co_return Out(std::move(*t));
  // Set before the error is looked at, because an error and the end marker are both final; later
  // calls return nothing without touching the channel.
  ended_ = true;
  if (auto* e = std::get_if<support::Error>(&*item)) co_return Out(std::unexpected(std::move(*e)));
  co_return std::nullopt;
}

Task<std::optional<support::Result<HashAndFormat>>> TempTagStream::next() {
  using Out = support::Result<HashAndFormat>;
  if (ended_) co_return std::nullopt;
  auto item = co_await rx_.recv();
  if (!item) {
    ended_ = true;
    co_return Out(std::unexpected(from_io(support::io_error(
        support::IoKind::UnexpectedEof, "temporary-tag listing ended before completion"))));
  }
  // Same protocol as the tag listing: a value keeps the stream open, anything else closes it.
  if (auto* v = std::get_if<HashAndFormat>(&*item)) co_return Out(*v);
  ended_ = true;
  if (auto* e = std::get_if<support::Error>(&*item)) co_return Out(std::unexpected(std::move(*e)));
  co_return std::nullopt;
}

Task<support::Status> Tags::set_with_opts(Tag name, HashAndFormat value) const {
  // The builder moves the name out, so it can run just once. Its references stay valid because the
  // parameters live in this coroutine's frame.
  co_return co_await client_.call_fallible<void>(
      [&](support::async::OneshotSender<support::Status> tx) {
        proto::Command cmd = proto::SetTagRequest{std::move(name), value, std::move(tx)};
        QIV_TRACE(kTarget, "{}", proto::debug(cmd));
        return cmd;
      });
}

Task<support::Result<TagStream>> Tags::list_with_opts(ListTagsRequest req) const {
  auto [tx, rx] = support::async::channel<store::fs::meta::ListTagsItem>(kProgressCapacity);
  // Filled by position, with raw before hash_seq, the reverse of their order in ListTagsRequest.
  // Both are bools, so a swap would still compile.
  store::fs::meta::ListTagsRequest inner_req{req.from, req.to, req.raw, req.hash_seq};
  proto::Command cmd = proto::ListTagsRequest{std::move(inner_req), std::move(tx)};
  QIV_TRACE(kTarget, "{}", proto::debug(cmd));
  // Only a failed send is returned here; a failure during the listing arrives as an item of the
  // stream.
  QIV_CO_TRY_VOID(co_await client_.send(std::move(cmd)));
  co_return TagStream(std::move(rx));
}

Task<support::Result<TempTagStream>> Tags::list_temp_tags() const {
  auto [tx, rx] = support::async::channel<proto::ListTempTagsItem>(kProgressCapacity);
  proto::Command cmd = proto::ListTempTagsRequest{std::move(tx)};
  QIV_TRACE(kTarget, "{}", proto::debug(cmd));
  QIV_CO_TRY_VOID(co_await client_.send(std::move(cmd)));
  co_return TempTagStream(std::move(rx));
}

}  // namespace varrow_blobs::api::tags
