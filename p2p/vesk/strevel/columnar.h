// The columnar record codec: a vector of rows written column by column.
//
// A row type names one column per field, in field order, each with the
// strategy that compresses it:
//
//   struct Op {
//     std::uint64_t peer;
//     std::int32_t counter;
//     bool deleted;
//     using Columns = strevel::Columns<strevel::RleColumn<&Op::peer>,
//                                      strevel::DeltaRleColumn<&Op::counter>,
//                                      strevel::BoolRleColumn<&Op::deleted>>;
//   };
//
// A table is its column count and each column as a varint length and that
// many bytes; a record that holds one table (`to_vec`, `from_bytes`) puts its
// field count 1 in front. Readers take columns as slices of the input, and a
// ByteView field of a GenericColumn refers into the input too, so the input
// must outlive such rows. The lazy reader (`iter_from_bytes`) decodes one
// row per step. A column that fails to decode writes one line to standard
// error ("Column Deserialize Error: " and the error's debug form) before the
// read fails. Everything here is a plain value used by one caller at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "strevel/rle.h"

namespace strevel {

namespace detail {

template <class>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Row = C;
  using Field = F;
};

// The diagnostic line of a failed column read, then the codec's failure.
ColumnarError column_read_failed(const ColumnarError& cause);

template <class Field, class Iter>
ColumnarResult<std::vector<Field>> drain(Iter it) {
  std::vector<Field> out;
  for (;;) {
    auto v = it.next();
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return out;
    if (out.size() == kMaxDecodedValues) return std::unexpected(too_many_values());
    out.push_back(std::move(**v));
  }
}

}  // namespace detail

// Run-length column of bytes, u32 or u64.
template <auto Member>
struct RleColumn {
  using Row = typename detail::MemberTraits<decltype(Member)>::Row;
  using Field = typename detail::MemberTraits<decltype(Member)>::Field;
  static constexpr auto member = Member;
  static_assert(std::is_same_v<Field, std::uint8_t> || std::is_same_v<Field, std::uint32_t> ||
                std::is_same_v<Field, std::uint64_t>);

  static Bytes encode(std::span<const Row> rows) {
    AnyRleEncoder<Field> enc;
    for (const auto& r : rows) enc.append_value(r.*Member);
    return std::move(enc).finish();
  }
  static ColumnarResult<std::vector<Field>> decode(ByteView content) { return AnyRleDecoder<Field>(content).decode(); }
  class Iter {
   public:
    explicit Iter(ByteView content) : it_(content) {}
    ColumnarResult<std::optional<Field>> next() { return it_.try_next(); }

   private:
    AnyRleIter<Field> it_;
  };
};

// Delta run-length column of i64, u64, i32 or u32.
template <auto Member>
struct DeltaRleColumn {
  using Row = typename detail::MemberTraits<decltype(Member)>::Row;
  using Field = typename detail::MemberTraits<decltype(Member)>::Field;
  static constexpr auto member = Member;
  static_assert(std::is_same_v<Field, std::int64_t> || std::is_same_v<Field, std::uint64_t> ||
                std::is_same_v<Field, std::int32_t> || std::is_same_v<Field, std::uint32_t>);

  static Bytes encode(std::span<const Row> rows) {
    DeltaRleEncoder enc;
    for (const auto& r : rows) enc.append(static_cast<i128>(r.*Member));
    return std::move(enc).finish();
  }
  static ColumnarResult<std::vector<Field>> decode(ByteView content) {
    return DeltaRleDecoder<Field>(content).decode();
  }
  class Iter {
   public:
    explicit Iter(ByteView content) : it_(content) {}
    ColumnarResult<std::optional<Field>> next() { return it_.try_next(); }

   private:
    DeltaRleIter<Field> it_;
  };
};

// Boolean run-length column.
template <auto Member>
struct BoolRleColumn {
  using Row = typename detail::MemberTraits<decltype(Member)>::Row;
  using Field = typename detail::MemberTraits<decltype(Member)>::Field;
  static constexpr auto member = Member;
  static_assert(std::is_same_v<Field, bool>);

  static Bytes encode(std::span<const Row> rows) {
    BoolRleEncoder enc;
    for (const auto& r : rows) enc.append(r.*Member);
    return std::move(enc).finish();
  }
  class Iter {
   public:
    explicit Iter(ByteView content) : it_(content) {}
    ColumnarResult<std::optional<bool>> next() { return it_.next(); }

   private:
    BoolRleIter it_;
  };
  static ColumnarResult<std::vector<bool>> decode(ByteView content) { return BoolRleIter(content).collect(); }
};

// Plain column of u64 or byte strings (owned as Bytes, or borrowed from the
// input as ByteView): a varint count, then each value in the record encoding.
template <auto Member>
struct GenericColumn {
  using Row = typename detail::MemberTraits<decltype(Member)>::Row;
  using Field = typename detail::MemberTraits<decltype(Member)>::Field;
  static constexpr auto member = Member;
  static_assert(std::is_same_v<Field, std::uint64_t> || std::is_same_v<Field, Bytes> ||
                std::is_same_v<Field, ByteView>);

  static Bytes encode(std::span<const Row> rows) {
    Bytes out;
    support::record::Writer w(out);
    w.seq_len(rows.size());
    for (const auto& r : rows) {
      if constexpr (std::is_same_v<Field, std::uint64_t>) {
        w.u64(r.*Member);
      } else {
        w.bytes(r.*Member);
      }
    }
    return out;
  }

  class Iter {
   public:
    explicit Iter(ByteView content) : reader_(content) {}
    ColumnarResult<std::optional<Field>> next() {
      if (!left_) {
        // Every value takes at least one byte, so the count is checked
        // against the bytes that remain.
        auto n = reader_.seq_len(1);
        if (!n) return std::unexpected(ColumnarError::from_record(n.error()));
        left_ = *n;
      }
      if (*left_ == 0) return std::optional<Field>();
      --*left_;
      if constexpr (std::is_same_v<Field, std::uint64_t>) {
        auto v = reader_.u64();
        if (!v) return std::unexpected(ColumnarError::from_record(v.error()));
        return std::optional<Field>(*v);
      } else {
        auto v = reader_.bytes();
        if (!v) return std::unexpected(ColumnarError::from_record(v.error()));
        return std::optional<Field>(Field(v->begin(), v->end()));
      }
    }

   private:
    support::record::Reader reader_;
    std::optional<std::size_t> left_;
  };
  static ColumnarResult<std::vector<Field>> decode(ByteView content) { return detail::drain<Field>(Iter(content)); }
};

template <class... Cols>
struct Columns {
  static constexpr std::size_t count = sizeof...(Cols);
};

namespace detail {

template <class Row>
using ColumnsOf = typename Row::Columns;

template <class Row, class... Cols>
void write_columns(Bytes& out, std::span<const Row> rows, Columns<Cols...>) {
  support::record::Writer w(out);
  w.usize(sizeof...(Cols));
  // Each column is encoded into its own buffer so that its length can go
  // first.
  (w.bytes(Cols::encode(rows)), ...);
}

// Cuts K columns out of the cursor; the column count must be at least K.
template <std::size_t K>
ColumnarResult<std::array<ByteView, K>> cut_columns(support::record::Reader& cursor) {
  auto c = cursor.usize();
  if (!c) return std::unexpected(ColumnarError::from_record(c.error()));
  std::array<ByteView, K> out;
  for (std::size_t i = 0; i < K; ++i) {
    if (*c < i + 1) return std::unexpected(ColumnarError::Serialize(SerdeKind::DeserializeCustom));
    auto b = cursor.bytes();
    if (!b) return std::unexpected(ColumnarError::from_record(b.error()));
    out[i] = *b;
  }
  return out;
}

template <class Row, class... Cols, std::size_t... I>
ColumnarResult<std::vector<Row>> read_columns(support::record::Reader& cursor, Columns<Cols...>,
                                              std::index_sequence<I...>) {
  auto cut = cut_columns<sizeof...(Cols)>(cursor);
  if (!cut) return std::unexpected(std::move(cut).error());
  std::tuple<std::vector<typename Cols::Field>...> columns;
  std::optional<ColumnarError> failed;
  // Columns decode in order; the first failure stops the rest.
  (([&] {
     if (failed) return;
     auto v = Cols::decode((*cut)[I]);
     if (!v) {
       failed = column_read_failed(v.error());
       return;
     }
     std::get<I>(columns) = std::move(*v);
   }()),
   ...);
  if (failed) return std::unexpected(*failed);
  std::size_t rows = std::numeric_limits<std::size_t>::max();
  ((rows = std::min(rows, std::get<I>(columns).size())), ...);
  if constexpr (sizeof...(Cols) == 0) rows = 0;
  std::vector<Row> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    ((out[r].*(Cols::member) = std::move(std::get<I>(columns)[r])), ...);
  }
  return out;
}

}  // namespace detail

// The table of `rows`, appended to `out`.
template <class Row>
void write_table(Bytes& out, std::span<const Row> rows) {
  detail::write_columns(out, rows, detail::ColumnsOf<Row>{});
}

// A table read from the cursor, which stays after the row type's last column.
template <class Row>
ColumnarResult<std::vector<Row>> read_table(support::record::Reader& cursor) {
  using C = detail::ColumnsOf<Row>;
  return detail::read_columns<Row>(cursor, C{}, std::make_index_sequence<C::count>{});
}

// The field count of a record with `fields` fields: fewer (or none) fail.
ColumnarResult<void> read_field_count(support::record::Reader& cursor, std::size_t fields);

// A record of one table field.
template <class Row>
Bytes to_vec(std::span<const Row> rows) {
  Bytes out;
  support::record::Writer(out).usize(1);
  write_table(out, rows);
  return out;
}

// Bytes after the record are ignored.
template <class Row>
ColumnarResult<std::vector<Row>> from_bytes(ByteView bytes) {
  support::record::Reader cursor(bytes);
  if (auto n = read_field_count(cursor, 1); !n) return std::unexpected(std::move(n).error());
  return read_table<Row>(cursor);
}

// A lazily read table: each step decodes the next value of every column.
template <class Row>
class TableIter {
  template <class>
  struct IterTuple;
  template <class... Cols>
  struct IterTuple<Columns<Cols...>> {
    using type = std::tuple<typename Cols::Iter...>;
  };
  using C = detail::ColumnsOf<Row>;

 public:
  explicit TableIter(const std::array<ByteView, C::count>& columns)
      : iters_(make(columns, std::make_index_sequence<C::count>{})) {}

  // The next row, nothing once any column has no next value, or the first
  // column error.
  ColumnarResult<std::optional<Row>> next() { return step(C{}, std::make_index_sequence<C::count>{}); }

 private:
  template <std::size_t... I>
  static typename IterTuple<C>::type make(const std::array<ByteView, C::count>& columns, std::index_sequence<I...>) {
    return {std::tuple_element_t<I, typename IterTuple<C>::type>(columns[I])...};
  }

  template <class... Cols, std::size_t... I>
  ColumnarResult<std::optional<Row>> step(Columns<Cols...>, std::index_sequence<I...>) {
    Row row{};
    bool ended = false;
    std::optional<ColumnarError> failed;
    (([&] {
       if (ended || failed) return;
       auto v = std::get<I>(iters_).next();
       if (!v) {
         failed = std::move(v).error();
       } else if (!*v) {
         ended = true;
       } else {
         row.*(Cols::member) = std::move(**v);
       }
     }()),
     ...);
    if (failed) return std::unexpected(*failed);
    if (ended) return std::optional<Row>();
    return std::optional<Row>(std::move(row));
  }

  typename IterTuple<C>::type iters_;
};

template <class Row>
ColumnarResult<TableIter<Row>> iter_table(support::record::Reader& cursor) {
  auto cut = detail::cut_columns<detail::ColumnsOf<Row>::count>(cursor);
  if (!cut) return std::unexpected(std::move(cut).error());
  return TableIter<Row>(*cut);
}

template <class Row>
ColumnarResult<TableIter<Row>> iter_from_bytes(ByteView bytes) {
  support::record::Reader cursor(bytes);
  if (auto n = read_field_count(cursor, 1); !n) return std::unexpected(std::move(n).error());
  return iter_table<Row>(cursor);
}

}  // namespace strevel
