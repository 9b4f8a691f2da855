/*
 * Turns a container's stored bytes into values or a full state, and a state back into bytes. A
 * wrapper is in one of two forms, held in state_: lazy data over the stored bytes, or a decoded
 * State. Reads on the lazy form go through decode_value, which caches the value section and
 * records where the remaining columns start; decode_state then feeds both to the kind's decoder
 * and swaps the form. A tree skips the middle step, since decode_value already yields its State,
 * so code that calls decode_value must be ready for either form afterwards.
 */
#include "vesk-internal/state/container_wrapper.h"

#include <bit>

#include "support/record/record.h"
#include "vesk-common/panic.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {

using vesk_common::ContainerType;
using vesk_common::panic;
using vesk_common::VeskError;
using K = ContainerType::Kind;

namespace {

std::unexpected<VeskError> header_failed() {
  return std::unexpected(VeskError::DecodeError("Decode container state failed"));
}

}  // namespace

VeskResult<double> decode_counter_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0.0;
  if (bytes.size() != 8)
    return std::unexpected(VeskError::DecodeError("Decode counter value failed"));
  std::uint64_t bits = 0;
  // Each byte is widened to 64 bits before the shift, since shifts of up to 56 do not fit an int.
  // Byte 6 = 0xF0 lands at bit 48 and byte 7 = 0x3F at bit 56, which together make 1.0.
  for (int i = 0; i < 8; ++i) bits |= std::uint64_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
  return std::bit_cast<double>(bits);
}

ContainerWrapper ContainerWrapper::new_(State state, const SharedArena& arena) {
  ContainerWrapper w;
  // The index is read here because the state is moved into the wrapper further down.
  const ContainerIdx idx = state.idx();
  const ParentLink link = arena.resolve_parent(idx);
  if (link.kind == ParentLink::Kind::Parent) w.parent_ = arena.get_container_id(link.parent);
  // Depth is only informative in the stored bytes; an arena that cannot tell
  // it yet (a parent to be learnt from history) gives 0 rather than a stop.
  w.depth_ = arena.get_depth(idx).value_or(0);
  w.kind_ = idx.get_type();
  // The type in the container's id takes precedence over the one in the index; the latter stands
  // when the arena does not know the id.
  if (auto id = arena.get_container_id(idx)) w.kind_ = id->container_type();
  w.state_ = std::move(state);
  // The state exists in memory only so far. A lazy wrapper must not be in this condition, as
  // encode() panics on it.
  w.flushed_ = false;
  return w;
}

// Reads the header and leaves the payload unchecked. The view `in` shrinks as parts are consumed:
// {7, 1, 0, 0xAB} gives kind 7, depth 1, no parent and a payload at offset 3.
VeskResult<ContainerHeader> ContainerWrapper::decode_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return header_failed();
  ContainerHeader h;
  h.kind = ContainerType::from_code(bytes[0]);
  std::span<const std::uint8_t> in = bytes.subspan(1);
  auto depth = block::read_uleb64(in);
  if (!depth) return header_failed();
  h.depth = *depth;
  if (in.empty()) return header_failed();
  const std::uint8_t flag = in[0];
  in = in.subspan(1);
  if (flag == 1) {
    auto id = state::value_decode::read_container_id(in);
    if (!id) return header_failed();
    h.parent = std::move(*id);
  } else if (flag != 0) {
    return header_failed();
  }
  // The offset is what has been consumed: 4 bytes less 1 left is 3. It varies with the depth's
  // LEB128 length (128 takes two bytes) and with the parent id.
  h.payload_offset = bytes.size() - in.size();
  return h;
}

// Only a bad header fails here. A damaged payload goes unnoticed until a value or the state is
// asked for.
VeskResult<ContainerWrapper> ContainerWrapper::try_new_from_bytes(SharedBytes bytes) {
  auto h = decode_header(bytes.span());
  if (!h) return std::unexpected(std::move(h).error());
  ContainerWrapper w;
  w.parent_ = std::move(h->parent);
  w.depth_ = h->depth;
  w.kind_ = h->kind;
  w.flushed_ = true;
  // The value offset is known from the header just read; the state offset stays open until
  // decode_value has measured the value section.
  w.state_ = LazyContainerData{h->payload_offset, std::nullopt, std::nullopt, std::move(bytes)};
  return w;
}

bool ContainerWrapper::has_cached_value() const {
  const auto* l = std::get_if<LazyContainerData>(&state_);
  return l && l->value.has_value();
}

SharedBytes ContainerWrapper::encode() const {
  // Reading values does not alter the stored bytes, so a lazy wrapper returns them as they are,
  // with or without a cached value. One that has no bytes returns an empty buffer.
  if (const auto* l = std::get_if<LazyContainerData>(&state_)) {
    if (!flushed_) panic("lazy container should be flushed");
    return l->bytes ? *l->bytes : SharedBytes();
  }
  std::vector<std::uint8_t> out;
  out.push_back(kind_.to_code());
  support::record::Writer(out).varint(depth_);
  if (parent_) {
    out.push_back(1);
    state::value_decode::encode_container_id(*parent_, out);
  } else {
    out.push_back(0);
  }
  // The snapshot is appended right behind the header, which is where decode_header's
  // payload_offset will point when the bytes are read back.
  std::get<State>(state_).encode_snapshot_fast(out);
  return SharedBytes(std::move(out));
}

VeskValue ContainerWrapper::to_vesk_value(const LazyDecodedValue& v) {
  if (const VeskValue* x = std::get_if<VeskValue>(&v)) return *x;
  if (const TextValue* t = std::get_if<TextValue>(&v)) return t->value;
  const MapValue& m = std::get<MapValue>(v);
  // The whole map is built from the entries on the first request and kept. This writes to a
  // mutable field through a const reference, so even this read needs the single caller the class
  // asks for.
  if (!m.cached) {
    vesk_common::VeskMap map;
    map.reserve(m.entries.size());
    for (const auto& [k, val] : m.entries) map.emplace(k, val);
    m.cached = VeskValue::Map(std::move(map));
  }
  return *m.cached;
}

// Fills the lazy value and state offset, and does nothing if they are there or the state is
// decoded. For a tree it replaces state_ with a decoded State, after which pointers into the lazy
// data are dead. On an error the value stays unset, so a later call tries again.
VeskResult<void> ContainerWrapper::decode_value(ContainerIdx idx, const DecodeContext& ctx) {
  auto* l = std::get_if<LazyContainerData>(&state_);
  if (!l || l->value) return {};
  // Without stored bytes the container has its kind's default value and no columns to point at.
  if (!l->bytes) {
    l->value = kind_.default_value();
    l->state_offset = 0;
    return {};
  }
  if (!l->value_offset) {
    auto h = decode_header(l->bytes->span());
    // The header is re-read only when its offset was not kept. A failure is then a broken internal
    // rule, not bad input, hence a panic instead of an error.
    if (!h) panic("InternalError: stored container bytes whose header no longer decodes");
    l->value_offset = h->payload_offset;
  }
  const std::span<const std::uint8_t> payload = l->bytes->span().subspan(*l->value_offset);
  LazyDecodedValue value;
  std::size_t section = 0;
  switch (kind_.kind()) {
    case K::Text: {
      auto v = state::RichtextState::decode_value(payload);
      if (!v) return std::unexpected(std::move(v).error());
      const std::string_view s = v->first.as_string()->as_str();
      // Both lengths are counted now, so later length queries need no scan. A character beyond
      // U+FFFF counts once as a scalar and twice in UTF-16.
      value = TextValue{utils::utf16::count_scalars_unchecked(s), utils::utf16::count_utf16_len(s),
                        v->first};
      // The decoder hands back the unread rest, so the difference is the size of the value
      // section.
      section = payload.size() - v->second.size();
      break;
    }
    case K::Map: {
      auto v = state::value_decode::decode_btree_map(payload);
      if (!v) return std::unexpected(std::move(v).error());
      section = payload.size() - v->second.size();
      value = MapValue{std::move(v->first), std::nullopt};
      break;
    }
    case K::List:
    case K::MovableList: {
      auto v = state::value_decode::decode_collection(payload, false);
      if (!v) return std::unexpected(std::move(v).error());
      section = payload.size() - v->second.size();
      value = std::move(v->first);
      break;
    }
    case K::Counter: {
      auto v = decode_counter_value(payload);
      if (!v) return std::unexpected(std::move(v).error());
      value = VeskValue::Double(*v);
      section = payload.size();
      break;
    }
    case K::Tree: {
      auto t = TreeState::decode_snapshot_fast(idx, ctx.peer, payload);
      if (!t) return std::unexpected(std::move(t).error());
      // This assignment destroys the lazy data that `l` and `payload` refer to, so the function
      // must return without touching either.
      state_ = State(std::move(*t));
      return {};
    }
    case K::Unknown:
      value = VeskValue::Null();
      break;
  }
  // The offset counts from the start of the stored bytes, header included. A counter with a 3-byte
  // header and 8 value bytes gets 3 + 8 = 11, the end of its bytes.
  l->state_offset = *l->value_offset + section;
  l->value = std::move(value);
  return {};
}

VeskResult<void> ContainerWrapper::decode_state(ContainerIdx idx, const DecodeContext& ctx) {
  if (is_decoded()) return {};
  if (auto r = decode_value(idx, ctx); !r) return r;
  // A tree stored as bytes has become a State in decode_value, so no lazy data is left to read
  // below.
  if (is_decoded()) return {};
  auto& l = std::get<LazyContainerData>(state_);
  const VeskValue value = to_vesk_value(*l.value);
  std::span<const std::uint8_t> columns;
  if (l.bytes) columns = l.bytes->span().subspan(*l.state_offset);
  std::optional<State> decoded;
  switch (kind_.kind()) {
    case K::Text: {
      // With no stored bytes there are no columns to parse, so an empty state is built directly;
      // map, list and movable list do the same.
      if (!l.bytes) {
        decoded.emplace(state::RichtextState(idx, ctx.config->text_style_config()));
        break;
      }
      auto s = state::RichtextState::decode_snapshot_fast(idx, value, columns,
                                                          ctx.config->text_style_config());
      if (!s) return std::unexpected(std::move(s).error());
      decoded.emplace(std::move(*s));
      break;
    }
    case K::Map: {
      if (!l.bytes) {
        decoded.emplace(MapState(idx));
        break;
      }
      auto s = MapState::decode_snapshot_fast(idx, value, columns);
      if (!s) return std::unexpected(std::move(s).error());
      decoded.emplace(std::move(*s));
      break;
    }
    case K::List: {
      if (!l.bytes) {
        decoded.emplace(ListState(idx));
        break;
      }
      auto s = ListState::decode_snapshot_fast(idx, value, columns);
      if (!s) return std::unexpected(std::move(s).error());
      decoded.emplace(std::move(*s));
      break;
    }
    case K::MovableList: {
      if (!l.bytes) {
        decoded.emplace(MovableListState(idx));
        break;
      }
      // The movable list is the one decoder here that receives ctx.within, the bound on the ids
      // its columns may name.
      auto s = MovableListState::decode_snapshot_fast(idx, value, columns, ctx.within);
      if (!s) return std::unexpected(std::move(s).error());
      decoded.emplace(std::move(*s));
      break;
    }
    case K::Counter:
      if (!columns.empty())
        return std::unexpected(VeskError::DecodeError("Decode counter state failed"));
      decoded.emplace(CounterState{idx, *value.as_double()});
      break;
    // Reached only for a tree without stored bytes, since one with bytes is decoded by
    // decode_value; the new tree is therefore empty.
    case K::Tree:
      decoded.emplace(TreeState(idx, ctx.peer));
      break;
    case K::Unknown:
      decoded.emplace(UnknownState{idx});
      break;
  }
  // Comes last because `columns` and `l` look into the data this replaces. An earlier error return
  // leaves the wrapper lazy and its bytes intact. flushed_ is not touched, as decoding changes no
  // content.
  state_ = std::move(*decoded);
  return {};
}

VeskResult<VeskValue> ContainerWrapper::try_get_value(ContainerIdx idx, const DecodeContext& ctx) {
  if (const State* s = state()) return s->get_value();
  if (auto r = decode_value(idx, ctx); !r) return std::unexpected(std::move(r).error());
  // Checked a second time because decode_value may just have turned a tree into a State.
  if (const State* s = state()) return s->get_value();
  return to_vesk_value(*std::get<LazyContainerData>(state_).value);
}

std::optional<VeskValue> ContainerWrapper::map_get(ContainerIdx idx, const DecodeContext& ctx,
                                                   std::string_view key) {
  if (State* s = state()) {
    MapState* m = s->as_map();
    if (!m) panic("InternalError: a map lookup on a container of another kind");
    return m->get(key);
  }
  if (!decode_value(idx, ctx)) return std::nullopt;
  // A map without stored bytes holds the plain default value, not a MapValue, and so has no key to
  // find.
  const auto* m = std::get_if<MapValue>(&*std::get<LazyContainerData>(state_).value);
  if (!m) return std::nullopt;
  auto it = m->entries.find(key);
  if (it == m->entries.end()) return std::nullopt;
  return it->second;
}

std::optional<VeskValue> ContainerWrapper::list_get(ContainerIdx idx, const DecodeContext& ctx,
                                                    std::size_t pos) {
  if (State* s = state()) {
    if (kind_.kind() == K::List) {
      const ListState* l = s->as_list();
      if (!l) panic("InternalError: a list lookup on a container of another kind");
      const ListState::Elem* e = l->get(pos);
      return e ? std::optional<VeskValue>(e->v) : std::nullopt;
    }
    if (kind_.kind() == K::MovableList) {
      const MovableListState* m = s->as_movable_list();
      if (!m) panic("InternalError: a list lookup on a container of another kind");
      return m->get(pos, MovableListState::IndexKind::ForUser);
    }
    return std::nullopt;
  }
  // The lazy path takes the item out of the decoded list value. A position at or past the end
  // gives none, as does a value that is not a list.
  auto v = try_get_value(idx, ctx);
  if (!v || !v->as_list() || pos >= v->as_list()->size()) return std::nullopt;
  return (*v->as_list())[pos];
}

std::size_t ContainerWrapper::list_len(ContainerIdx idx, const DecodeContext& ctx) {
  if (State* s = state()) {
    if (kind_.kind() == K::List && s->as_list()) return s->as_list()->len();
    if (kind_.kind() == K::MovableList && s->as_movable_list()) return s->as_movable_list()->len();
    return 0;
  }
  auto v = try_get_value(idx, ctx);
  return v && v->as_list() ? v->as_list()->size() : 0;
}

// The unit is 0 for UTF-8, 1 for UTF-16 and anything else for Unicode scalars. "héllo" gives 6, 5
// and 5.
std::optional<std::size_t> ContainerWrapper::text_len(ContainerIdx idx, const DecodeContext& ctx,
                                                      int unit) {
  if (State* s = state()) {
    state::RichtextState* t = s->as_richtext();
    if (!t) panic("InternalError: a text length of a container of another kind");
    return unit == 0 ? t->len_utf8() : unit == 1 ? t->len_utf16() : t->len_unicode();
  }
  if (!decode_value(idx, ctx)) return std::nullopt;
  const auto* t = std::get_if<TextValue>(&*std::get<LazyContainerData>(state_).value);
  // A text without stored bytes has a plain default value and no counted lengths, so the answer is
  // none and not 0.
  if (!t) return std::nullopt;
  return unit == 0 ? t->value.as_string()->size() : unit == 1 ? t->utf16_len : t->unicode_len;
}

std::optional<std::size_t> ContainerWrapper::text_utf8_len(ContainerIdx idx,
                                                           const DecodeContext& ctx) {
  return text_len(idx, ctx, 0);
}
std::optional<std::size_t> ContainerWrapper::text_utf16_len(ContainerIdx idx,
                                                            const DecodeContext& ctx) {
  return text_len(idx, ctx, 1);
}
std::optional<std::size_t> ContainerWrapper::text_unicode_len(ContainerIdx idx,
                                                              const DecodeContext& ctx) {
  return text_len(idx, ctx, 2);
}

bool ContainerWrapper::is_deleted_root_value_cleared(ContainerType kind, const VeskValue& value) {
  switch (kind.kind()) {
    case K::Text:
      return value.as_string() && value.as_string()->size() == 0;
    // These kinds share one test that accepts an empty binary, string, list or map, without tying
    // the value's form to the kind.
    case K::Map:
    case K::List:
    case K::MovableList:
      return (value.as_binary() && value.as_binary()->size() == 0) ||
             (value.as_string() && value.as_string()->size() == 0) ||
             (value.as_list() && value.as_list()->empty()) ||
             (value.as_map() && value.as_map()->empty());
    case K::Tree:
      return value.as_list() && value.as_list()->empty();
    case K::Counter:
      return value.as_double() && *value.as_double() == 0.0;
    // An unknown kind does not count as cleared, whatever its value.
    case K::Unknown:
      break;
  }
  return false;
}

}  // namespace vesk_internal
