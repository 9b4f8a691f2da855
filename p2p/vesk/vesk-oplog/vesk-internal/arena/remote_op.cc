/*
 * Replaces a container handle by the full id and copies inserted values and text out of the slices
 * that hold them. The id is looked up first, because its kind decides which inserts are allowed.
 * The content is then matched case by case, and a lookup or check that fails panics before an op
 * is built.
 */
#include "vesk-internal/arena/remote_op.h"

#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"

namespace vesk_internal {

std::vector<RemoteOp> local_op_to_remote(const SharedArena& arena, const Op& op) {
  using vesk_common::panic;
  using K = vesk_common::ContainerType::Kind;
  auto cid = arena.get_container_id(op.container);
  if (!cid) panic("InternalError: an op on a container the arena does not know");
  const auto kind = cid->container_type().kind();
  // Only a starting value: each branch below assigns `raw` or panics.
  RawOpContent raw = RawCounter{};
  if (const auto* l = op.content.as_list()) {
    raw = std::visit(
        [&](const auto& x) -> RawOpContent {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ListInsert>) {
            if (kind != K::List && kind != K::MovableList) panic("internal error: entered unreachable code");
            return ListOp{RawListInsert{x.slice.to_vec(), x.pos}};
          } else if constexpr (std::is_same_v<T, ListInsertText>) {
            if (kind != K::Text) panic("internal error: entered unreachable code");
            // A slice carries the buffer it was cut from, so its bytes are
            // always there; only an unbacked non-empty slice is broken.
            if (!x.slice.buffer() && !x.slice.empty()) panic("InternalError: a text slice without its bytes");
            // The bound has to be checked before the UTF-8 test and the copy, since both read the
            // bytes up to the slice's end.
            if (x.slice.buffer() && x.slice.end() > x.slice.buffer()->capacity()) panic("InternalError: text beyond its buffer");
            if (!vesk_common::is_valid_utf8(x.slice.bytes())) panic("InternalError: arena text is not UTF-8");
            return ListOp{RawListInsertText{std::string(x.slice.as_str()), x.unicode_len, x.pos}};
          } else {
            // The other list ops have the same type in both forms, so they are copied as they are.
            return ListOp{x};
          }
        },
        l->variant());
  } else if (const auto* m = op.content.as_map()) {
    raw = *m;
  } else if (const auto* t = op.content.tree_ptr()) {
    // Both forms point to the same const TreeOp; only the pointer is copied.
    raw = *t;
  } else if (const double* d = op.content.as_future()->as_counter()) {
    raw = RawCounter{*d};
  } else {
    const UnknownOp* u = op.content.as_future()->as_unknown();
    raw = RawUnknown{u->prop, *u->value};
  }
  std::vector<RemoteOp> out;
  out.push_back(RemoteOp{op.counter, std::move(*cid), std::move(raw)});
  return out;
}

}  // namespace vesk_internal
