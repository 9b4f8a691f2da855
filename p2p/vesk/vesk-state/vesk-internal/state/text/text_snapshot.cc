// The fast snapshot of a text: the plain text (LEB128 length and UTF-8), the
// peer table, then `EncodedText`: the field count 3, the span table (four
// delta run-length columns: peer index, counter, Lamport minus counter,
// length), the style keys (count and strings) and the marks (count, then per
// start anchor: field count 3, key index, value in the state value codec,
// flag byte). An end anchor's row carries its style op's counter plus one.
#include <fmt/format.h>

#include <limits>

#include "vesk-common/utf8.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/state/column_tables.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/text/text_state.h"
#include "vesk-internal/state/value_codec.h"

namespace vesk_internal::state {

namespace {

using vesk_common::VeskError;

constexpr std::string_view kContext = "Decode richtext state failed";

// One row per chunk of the text, in order. `len` also tells the kind: above 0 is a text span
// counted in Unicode characters, 0 a start anchor, -1 an end anchor, and anything lower is refused
// on reading. The order of `Columns` is the stored order.
struct SpanRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_sub_counter = 0;
  std::int32_t len = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&SpanRow::peer_idx>,
                                   strevel::DeltaRleColumn<&SpanRow::counter>,
                                   strevel::DeltaRleColumn<&SpanRow::lamport_sub_counter>,
                                   strevel::DeltaRleColumn<&SpanRow::len>>;
};

// Belongs to a start row by order alone: the nth row with `len` 0 owns the nth mark. `key_idx`
// points into the key list stored beside the marks.
struct Mark {
  std::uint64_t key_idx = 0;
  VeskValue value;
  std::uint8_t info = 0;
};

// Subtracts in unsigned arithmetic, where wrapping is defined, and reads the result as signed:
// Lamport 3 with counter 5 gives -2.
std::int32_t sub32(std::uint32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(a - static_cast<std::uint32_t>(b));
}

// The standard library has no hash for pairs; this one serves the map of open styles in
// `redact_dead_style_values`, keyed by peer index and expected end counter.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::int64_t>& p) const noexcept {
    vesk_common::FastHasher h;
    h.write_u64(p.first);
    h.write_i64(p.second);
    return h.finish();
  }
};

std::unexpected<VeskError> fail(std::string_view why) {
  return std::unexpected(state_decode_error(fmt::format("{}: {}", kContext, why)));
}

// The span table, keys and marks of an `EncodedText`, with failure texts
// "Decode richtext fields failed: ..." and "Decode richtext mark failed: ...".
struct EncodedText {
  // Rows are decoded as the caller steps through them, so a bad row surfaces from `next()` and not
  // from `decode`.
  std::optional<strevel::TableIter<SpanRow>> spans;
  std::vector<InternalString> keys;
  std::vector<Mark> marks;

  // Writes the field count, the span table (its columns as read), the keys
  // and the marks.
  static void encode(std::span<const ByteView> span_columns,
                     const std::vector<InternalString>& keys, const std::vector<Mark>& marks,
                     std::vector<std::uint8_t>& out) {
    support::record::Writer w(out);
    w.usize(3);
    // The column count and the length-prefixed columns must have the same layout that
    // `strevel::write_table` gives a fresh snapshot, since `decode` reads both.
    w.usize(span_columns.size());
    for (ByteView c : span_columns) w.bytes(c);
    encode_keys_and_marks(keys, marks, out);
  }

  // The part after the span table, shared by a fresh snapshot and one
  // rewritten from the columns it was read with.
  static void encode_keys_and_marks(const std::vector<InternalString>& keys,
                                    const std::vector<Mark>& marks, std::vector<std::uint8_t>& out) {
    support::record::Writer w(out);
    w.usize(keys.size());
    for (const InternalString& k : keys) w.str(k.as_str());
    w.usize(marks.size());
    for (const Mark& m : marks) {
      w.usize(3);
      w.u64(m.key_idx);
      // The value codec appends to `out` directly, between writes through `w`, so the fields land
      // in order only because both write to the same vector at once.
      value_decode::encode_value(m.value, out);
      w.u8(m.info);
    }
  }

  // Reads the parts in the order they were written and stops at the first failure. Indexes are not
  // checked here: key and peer indexes, and the match between marks and start rows, are left to
  // the callers that walk the rows.
  static std::expected<EncodedText, std::string> decode(ByteView bytes,
                                                        std::vector<ByteView>* columns = nullptr) {
    support::record::Reader r(bytes);
    const auto fields_failed = [](const auto& error) {
      return std::unexpected(fmt::format("Decode richtext fields failed: {}", error.message()));
    };
    auto fields = r.usize();
    if (!fields) return fields_failed(fields.error());
    if (*fields != 3)
      return std::unexpected(std::string("Decode richtext fields failed: invalid field count"));
    EncodedText out;
    auto cols = read_table_columns<4>(r);
    if (!cols) return fields_failed(cols.error());
    // Hands out the raw columns so that a caller can write the span table back byte for byte.
    if (columns) columns->assign(cols->begin(), cols->end());
    out.spans.emplace(*cols);
    auto nkeys = r.seq_len(1);
    if (!nkeys) return fields_failed(nkeys.error());
    for (std::size_t i = 0; i < *nkeys; ++i) {
      auto k = r.str();
      if (!k) return fields_failed(k.error());
      out.keys.emplace_back(*k);
    }
    auto nmarks = r.seq_len(3);
    if (!nmarks) return fields_failed(nmarks.error());
    for (std::size_t i = 0; i < *nmarks; ++i) {
      auto f = r.usize();
      if (!f) return fields_failed(f.error());
      if (*f != 3)
        return std::unexpected(std::string("Decode richtext mark failed: invalid field count"));
      auto key = r.u64();
      if (!key) return fields_failed(key.error());
      ByteView rest = r.rest();
      const std::size_t before = rest.size();
      // The codec shortens `rest` by what it reads, and the reader is then moved on by the
      // difference: 10 bytes before and 7 after skip 3. Without that step the flag byte would be
      // read from the start of the value.
      auto v = value_decode::decode_value_inner(rest);
      if (!v) return std::unexpected(v.error().message());
      (void)r.raw(before - rest.size());
      auto info = r.u8();
      if (!info) return fields_failed(info.error());
      out.marks.push_back({*key, std::move(*v), *info});
    }
    // Bytes left after the last mark mean the input does not have this layout, so it is refused.
    if (!r.at_end())
      return std::unexpected(std::string("Decode richtext fields failed: trailing bytes"));
    return out;
  }
};

}  // namespace

// Walks the chunks once to gather rows and marks while the two registers hand out indexes, and
// only then writes the peer table, rows and keys. The tables cannot be written earlier, because a
// later chunk may still register a new peer or key.
void RichtextState::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  const std::string text = to_string();
  support::record::Writer w(out);
  w.str(text);
  ValueRegister<vesk_common::PeerID> peers;
  ValueRegister<InternalString> keys;
  std::vector<SpanRow> rows;
  std::vector<Mark> marks;
  for_each_elem([&](const RichtextStateChunk& e) {
    if (const TextChunk* t = e.as_text()) {
      // An empty text chunk would be stored with `len` 0 and read back as a start anchor, shifting
      // every later mark.
      if (t->unicode_len() == 0)
        vesk_common::panic("InternalError: an empty text chunk in a text state");
      const IdFull& id = t->id();
      rows.push_back({peers.register_value(id.peer), id.counter, sub32(id.lamport, id.counter),
                      static_cast<std::int32_t>(t->unicode_len())});
      return;
    }
    const StyleAnchor& a = *e.as_style();
    const StyleOp& s = *a.style;
    // The row and its mark are pushed together, which keeps the pairing by order.
    if (a.anchor_type == AnchorType::Start) {
      rows.push_back({peers.register_value(s.peer), s.cnt, sub32(s.lamport, s.cnt), 0});
      marks.push_back({keys.register_value(s.key), s.value, s.info.data});
    } else {
      // The end row has the start's counter plus one but the same Lamport difference: an op with
      // counter 7 and Lamport 12 gives (7, 5, 0) for its start and (8, 5, -1) for its end. The
      // addition is unsigned so that the greatest counter wraps instead of overflowing.
      rows.push_back({peers.register_value(s.peer),
                      static_cast<std::int32_t>(static_cast<std::uint32_t>(s.cnt) + 1u),
                      sub32(s.lamport, s.cnt), -1});
    }
  });
  encode_peer_table(peers.values(), out);
  // The three fields are the span table, the keys and the marks, the count that `decode` insists
  // on.
  w.usize(3);
  strevel::write_table(out, std::span<const SpanRow>(rows));
  EncodedText::encode_keys_and_marks(keys.values(), marks, out);
}

// Splits off the leading text and returns it with the remaining bytes, which begin at the peer
// table, where `decode_snapshot_fast` starts reading.
VeskResult<std::pair<VeskValue, ByteView>> RichtextState::decode_value(ByteView bytes) {
  ByteView in = bytes;
  auto fail_value = [] { return std::unexpected(state_decode_error("Decode list value failed")); };
  auto n = read_state_leb_u64(in, kContext);
  // The length is compared with what remains before a view is made from it, so a claimed length
  // cannot reach past the input.
  if (!n || *n > in.size()) return fail_value();
  const std::string_view text(reinterpret_cast<const char*>(in.data()),
                              static_cast<std::size_t>(*n));
  // Text from outside that is not UTF-8 would stop the program where the
  // text is measured or cut.
  if (!vesk_common::is_valid_utf8(text)) return fail_value();
  return std::pair{VeskValue::String(std::string(text)), in.subspan(static_cast<std::size_t>(*n))};
}

// Rebuilds the chunks from the text in `value` and the rows in `bytes`, which must start after the
// stored text. Text rows consume the text from left to right, start rows consume marks in order,
// and end rows look up the op of their start.
VeskResult<RichtextState> RichtextState::decode_snapshot_fast(ContainerIdx idx,
                                                              const VeskValue& value,
                                                              ByteView bytes, StyleTable config) {
  ByteView cursor = bytes;
  auto peers = decode_peer_table(cursor, kContext);
  if (!peers) return std::unexpected(std::move(peers).error());
  const vesk_common::VeskStringValue* s = value.as_string();
  if (!s) return fail("value is not a string");
  // The walk below trusts lead bytes to give character lengths, which holds only for valid UTF-8.
  if (!vesk_common::is_valid_utf8(s->as_str())) return fail("value is not valid UTF-8");
  // Text chunks are cut as sub-slices of this one slice.
  const BytesSlice whole = BytesSlice::from_text(s->as_str());
  const std::string_view text = whole.as_str();
  auto encoded = EncodedText::decode(cursor);
  if (!encoded) return fail(fmt::format("invalid spans: {}", encoded.error()));

  RichtextStateLoader loader;
  // Start anchors still waiting for their end, by op id.
  std::unordered_map<vesk_common::ID, StyleOpPtr> starts;
  std::size_t at = 0;  // byte offset of the text not yet covered
  std::size_t next_mark = 0;
  for (;;) {
    auto row = encoded->spans->next();
    if (!row)
      return fail(
          fmt::format("invalid spans: Decode richtext fields failed: {}", row.error().message()));
    if (!*row) break;
    const SpanRow& r = **row;
    // Checked before the index is used, as the row comes straight from the input.
    if (r.peer_idx >= peers->size()) return fail("peer index out of range");
    const vesk_common::PeerID peer = (*peers)[r.peer_idx];
    auto lamport = decode_lamport_from_delta(r.counter, r.lamport_sub_counter, kContext);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    if (r.len == -1) {
      // The end's counter is one above its start's, so the lookup goes one down. The lowest
      // counter is left alone, since subtracting from it would overflow.
      const vesk_common::Counter start_cnt =
          r.counter == std::numeric_limits<std::int32_t>::min() ? r.counter : r.counter - 1;
      auto it = starts.find({peer, start_cnt});
      if (it == starts.end()) return fail("unmatched style end");
      // The op is moved out before `erase` invalidates the iterator. Both anchors thus share one
      // op, and a second end for the same start finds nothing and fails.
      StyleOpPtr op = std::move(it->second);
      starts.erase(it);
      loader.push(RichtextStateChunk::style(std::move(op), AnchorType::End));
    } else if (r.len < -1) {
      return fail("invalid text span length");
    } else if (r.len > 0) {
      std::size_t end = at;
      // Steps over `r.len` characters by their lead bytes. For the bytes C3 A9 21 and a length of
      // 2, `end` goes from 0 to 2 and then to 3. The bound is tested before each lead byte is
      // read, so a length that is too large fails here.
      for (std::int32_t k = 0; k < r.len; ++k) {
        if (end >= text.size()) return fail("text span exceeds value length");
        const auto lead = static_cast<unsigned char>(text[end]);
        end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      }
      loader.push(
          TextChunk(whole.sub(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)),
                    IdFull{peer, *lamport, r.counter}));
      // The next text row starts where this one stopped.
      at = end;
    } else {
      if (next_mark >= encoded->marks.size()) return fail("missing style mark");
      Mark& m = encoded->marks[next_mark++];
      if (m.key_idx >= encoded->keys.size()) return fail("style key index out of range");
      auto op = std::make_shared<const StyleOp>(
          StyleOp{*lamport, peer, r.counter, encoded->keys[m.key_idx], std::move(m.value),
                  TextStyleInfoFlag{m.info}});
      // A start anchor whose id came before loses its end to the later one.
      starts[{peer, r.counter}] = op;
      // The map has taken its copy of the pointer by now; moving `op` into the chunk any earlier
      // would store null there.
      loader.push(RichtextStateChunk::style(std::move(op), AnchorType::Start));
    }
  }
  // The rows must account for the whole text and every mark; a remainder means that value and rows
  // disagree.
  if (at < text.size()) return fail("text value not fully covered");
  if (next_mark < encoded->marks.size()) return fail("unused style mark");
  RichtextState out(idx, std::move(config));
  out.state_ = std::move(loader);
  out.changes_ = 1;
  return out;
}

// Sets to null the values of styles that have no text row between their anchors, and returns the
// new snapshot with the ids of the start anchors changed. A null `ids` admits all such styles,
// otherwise only those listed. When nothing changes the result is `nullopt`, and the caller's
// snapshot still stands.
VeskResult<std::optional<std::pair<std::vector<std::uint8_t>, std::vector<vesk_common::ID>>>>
RichtextState::redact_dead_style_values(ByteView snapshot,
                                        const std::unordered_set<vesk_common::ID>* ids) {
  constexpr std::string_view kRedact = "Redact dead style values failed";
  auto bad = [&](std::string_view why) {
    return std::unexpected(state_decode_error(fmt::format("{}: {}", kRedact, why)));
  };
  ByteView cursor = snapshot;
  auto n = read_state_leb_u64(cursor, kRedact);
  if (!n || *n > cursor.size()) return bad("invalid text value");
  const std::string_view text(reinterpret_cast<const char*>(cursor.data()),
                              static_cast<std::size_t>(*n));
  if (!vesk_common::is_valid_utf8(text)) return bad("invalid text value");
  cursor = cursor.subspan(static_cast<std::size_t>(*n));
  auto peers = decode_peer_table(cursor, kRedact);
  if (!peers) return std::unexpected(std::move(peers).error());
  // Length of the stored text and peer table, which are copied unchanged into the result.
  const std::size_t head = snapshot.size() - cursor.size();
  std::vector<ByteView> columns;
  auto encoded = EncodedText::decode(cursor, &columns);
  if (!encoded) return bad(fmt::format("invalid spans: {}", encoded.error()));
  if (encoded->marks.empty()) return std::nullopt;
  // What a start anchor leaves for its end: the index of its mark, its counter, and how many text
  // rows came before it.
  struct Open {
    std::size_t mark;
    vesk_common::Counter start;
    std::size_t texts;
  };
  // Keyed by the counter the end row will carry, so an end finds its start without subtracting.
  std::unordered_map<std::pair<std::uint64_t, std::int64_t>, Open, PairHash> open;
  std::size_t texts = 0;
  std::size_t used = 0;
  std::vector<vesk_common::ID> redacted;
  // Text rows are bounded by the text itself, so that a column of runs cannot
  // make the walk long.
  const std::size_t max_texts = text.size();
  for (;;) {
    auto row = encoded->spans->next();
    if (!row)
      return bad(
          fmt::format("invalid spans: Decode richtext fields failed: {}", row.error().message()));
    if (!*row) break;
    const SpanRow& r = **row;
    if (r.len > 0) {
      // Each text row covers at least one byte, so there cannot be more rows than bytes.
      if (++texts > max_texts) return bad("invalid text span length");
    } else if (r.len == 0) {
      if (used >= encoded->marks.size()) return bad("missing style mark");
      // The end's counter would be one higher, which a 32-bit counter cannot hold.
      if (r.counter == std::numeric_limits<std::int32_t>::max()) return bad("counter overflow");
      // Two open starts with the same key are refused here, whereas `decode_snapshot_fast` lets
      // the later one take over.
      if (!open.emplace(std::pair{r.peer_idx, std::int64_t{r.counter} + 1},
                        Open{used, r.counter, texts})
               .second) {
        return bad("duplicated style start");
      }
      ++used;
    } else if (r.len == -1) {
      auto it = open.find({r.peer_idx, r.counter});
      if (it == open.end()) return bad("unmatched style end");
      const Open o = it->second;
      open.erase(it);
      Mark& m = encoded->marks[o.mark];
      // An unchanged count means no text row lay between the anchors: 3 at the start and 3 at the
      // end is empty, while 4 at the end means one row.
      const bool no_text = o.texts == texts;
      // A style with both expand bits set keeps its value even when it spans no text.
      const bool expands_both = (m.info & 0x02) && (m.info & 0x04);
      // Values that are already null are passed over, so running this again on its own result
      // reports nothing new.
      if (no_text && !expands_both && !m.value.is_null()) {
        if (r.peer_idx >= peers->size()) return bad("peer index out of range");
        const vesk_common::ID start{(*peers)[r.peer_idx], o.start};
        if (!ids || ids->contains(start)) {
          // Only the value changes. The mark keeps its place, key and flag byte, so the pairing
          // with the rows still holds.
          m.value = VeskValue::Null();
          redacted.push_back(start);
        }
      }
    } else {
      return bad("invalid text span length");
    }
  }
  if (used != encoded->marks.size()) return bad("unused style mark");
  if (redacted.empty()) return std::nullopt;
  // The result is the old head, the span columns as they were read, the same keys, and the marks
  // with their new values.
  std::vector<std::uint8_t> out(snapshot.begin(),
                                snapshot.begin() + static_cast<std::ptrdiff_t>(head));
  EncodedText::encode(columns, encoded->keys, encoded->marks, out);
  return std::pair{std::move(out), std::move(redacted)};
}

}  // namespace vesk_internal::state
