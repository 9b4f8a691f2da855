/*
 * Pins the exact bytes of the columnar codec and its failure behaviour, then round-trips random
 * tables. A table comes from to_vec or is written by hand, is read back eagerly through
 * from_bytes, and in several tests also lazily through iterate, which must give the same rows.
 * Hand-written tables follow one layout: field count, column count, then each column's length and
 * bytes. The tests share row types but no state.
 */
#include "strevel/columnar.h"

#include <random>

#include <gtest/gtest.h>

namespace strevel {
namespace {

struct DeltaRow {
  std::uint64_t a = 0;
  std::int32_t b = 0;
  std::int64_t c = 0;
  friend bool operator==(const DeltaRow&, const DeltaRow&) = default;
  using Columns = strevel::Columns<DeltaRleColumn<&DeltaRow::a>, DeltaRleColumn<&DeltaRow::b>,
                                   DeltaRleColumn<&DeltaRow::c>>;
};

// Puts all four column strategies in one table, so a column written with a wrong length would
// upset those after it.
struct MixedRow {
  std::uint8_t kind = 0;
  std::uint32_t peer = 0;
  std::uint64_t len = 0;
  std::int64_t counter = 0;
  std::uint32_t lamport = 0;
  bool deleted = false;
  std::uint64_t id = 0;
  Bytes value;
  friend bool operator==(const MixedRow&, const MixedRow&) = default;
  using Columns = strevel::Columns<RleColumn<&MixedRow::kind>, RleColumn<&MixedRow::peer>, RleColumn<&MixedRow::len>,
                                   DeltaRleColumn<&MixedRow::counter>, DeltaRleColumn<&MixedRow::lamport>,
                                   BoolRleColumn<&MixedRow::deleted>, GenericColumn<&MixedRow::id>,
                                   GenericColumn<&MixedRow::value>>;
};

struct RleGeneric {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  friend bool operator==(const RleGeneric&, const RleGeneric&) = default;
  using Columns = strevel::Columns<RleColumn<&RleGeneric::x>, GenericColumn<&RleGeneric::y>>;
};

// A decoded row points into the encoded buffer and is valid only while that buffer lives.
struct Borrowed {
  ByteView bytes;
  using Columns = strevel::Columns<GenericColumn<&Borrowed::bytes>>;
};

// Runs the lazy reader to its end. value() throws when opening or a step fails, so a decoding
// error fails the test and cannot pass for the empty optional that ends the rows.
template <class Row>
std::vector<Row> iterate(ByteView bytes) {
  auto it = iter_from_bytes<Row>(bytes).value();
  std::vector<Row> out;
  while (auto r = it.next().value()) out.push_back(std::move(*r));
  return out;
}

TEST(Columnar, WorkedExample) {
  const std::vector<DeltaRow> rows{{0, 10, 1}, {0, 11, 1}};
  // Column a is a run: 04 is the zigzag of 2, followed by difference 0. Column b is literal: 03 is
  // the zigzag of -2, meaning two values, then 14 and 02 for 10 and +1. Column c stores 1 and 0
  // the same way.
  const Bytes expected{0x01, 0x03, 0x02, 0x04, 0x00, 0x03, 0x03, 0x14, 0x02, 0x03, 0x03, 0x02, 0x00};
  EXPECT_EQ(to_vec<DeltaRow>(rows), expected);
  EXPECT_EQ(from_bytes<DeltaRow>(expected).value(), rows);
  EXPECT_EQ(iterate<DeltaRow>(expected), rows);
}

TEST(Columnar, GenericColumnBytes) {
  const std::vector<RleGeneric> rows{{1, 7}, {1, 300}};
  // x: run of two ones (04 01); y: count 2, then 7 and 300.
  const Bytes expected{0x01, 0x02, 0x02, 0x04, 0x01, 0x04, 0x02, 0x07, 0xAC, 0x02};
  EXPECT_EQ(to_vec<RleGeneric>(rows), expected);
  EXPECT_EQ(from_bytes<RleGeneric>(expected).value(), rows);
}

TEST(Columnar, EmptyTable) {
  // An empty run-length column has length 0, but an empty generic column has length 1, since it
  // still writes its count of 0.
  const Bytes expected{0x01, 0x02, 0x00, 0x01, 0x00};
  EXPECT_EQ(to_vec<RleGeneric>({}), expected);
  EXPECT_TRUE(from_bytes<RleGeneric>(expected).value().empty());
  EXPECT_TRUE(iterate<RleGeneric>(expected).empty());
}

TEST(Columnar, FieldAndColumnCounts) {
  const std::vector<DeltaRow> rows{{0, 10, 1}, {0, 11, 1}};
  Bytes b = to_vec<DeltaRow>(rows);
  // A surplus field is left unread; so are bytes after the record.
  Bytes two_fields = b;
  two_fields[0] = 0x02;
  two_fields.push_back(0x7f);
  EXPECT_EQ(from_bytes<DeltaRow>(two_fields).value(), rows);
  Bytes no_fields = b;
  no_fields[0] = 0x00;
  EXPECT_EQ(from_bytes<DeltaRow>(no_fields).error(), ColumnarError::Serialize(SerdeKind::DeserializeCustom));
  EXPECT_FALSE(iter_from_bytes<DeltaRow>(no_fields));

  // Four columns for a row type of three: the fourth stays in the input.
  Bytes four = b;
  four[1] = 0x04;
  four.insert(four.end(), {0x01, 0xEE});
  // read_table expects the column count first, so the field count byte is skipped.
  support::record::Reader cursor(ByteView(four).subspan(1));
  EXPECT_EQ(read_table<DeltaRow>(cursor).value(), rows);
  EXPECT_EQ(Bytes(cursor.rest().begin(), cursor.rest().end()), (Bytes{0x01, 0xEE}));

  Bytes two = b;
  // Cutting the third column fails because only 2 are declared, even though its bytes are still
  // there.
  two[1] = 0x02;
  EXPECT_EQ(from_bytes<DeltaRow>(two).error(), ColumnarError::Serialize(SerdeKind::DeserializeCustom));

  EXPECT_EQ(from_bytes<DeltaRow>(Bytes{}).error(), ColumnarError::Serialize(SerdeKind::UnexpectedEnd));
  // 80 promises another byte, so ending there is UnexpectedEnd; 80 00 is complete but an overlong
  // zero, hence BadVarint.
  EXPECT_EQ(from_bytes<DeltaRow>(Bytes{0x01, 0x80}).error(), ColumnarError::Serialize(SerdeKind::UnexpectedEnd));
  EXPECT_EQ(from_bytes<DeltaRow>(Bytes{0x01, 0x80, 0x00}).error(), ColumnarError::Serialize(SerdeKind::BadVarint));
}

TEST(Columnar, ShortestColumnDecidesTheRowCount) {
  // x holds 3 values, y holds 5.
  Bytes b{0x01, 0x02, 0x02, 0x06, 0x09, 0x06, 0x05, 1, 2, 3, 4, 5};
  auto rows = from_bytes<RleGeneric>(b).value();
  // 06 is the zigzag of 3, a run of three nines, so 4 and 5 from y are dropped.
  EXPECT_EQ(rows, (std::vector<RleGeneric>{{9, 1}, {9, 2}, {9, 3}}));
  EXPECT_EQ(iterate<RleGeneric>(b), rows);
}

TEST(Columnar, ColumnLongerThanTheInput) {
  // Column x claims 5 bytes where 2 remain. Columns are cut before decoding, so the lazy reader
  // already fails on opening, not at its first step.
  const Bytes b{0x01, 0x02, 0x05, 0x04, 0x01};
  EXPECT_EQ(from_bytes<RleGeneric>(b).error(), ColumnarError::Serialize(SerdeKind::UnexpectedEnd));
  EXPECT_EQ(iter_from_bytes<RleGeneric>(b).error(), ColumnarError::Serialize(SerdeKind::UnexpectedEnd));
}

TEST(Columnar, FailingColumnWritesOneDiagnosticLine) {
  // x is the stream 00: "Invalid count".
  const Bytes b{0x01, 0x02, 0x01, 0x00, 0x01, 0x00};
  testing::internal::CaptureStderr();
  auto r = from_bytes<RleGeneric>(b);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), ColumnarError::Serialize(SerdeKind::DeserializeCustom));
  EXPECT_EQ(err, "Column Deserialize Error: RleDecodeError(\"Invalid count\")\n");
  // The lazy reader meets the error on its first step and returns it as is.
  auto it = iter_from_bytes<RleGeneric>(b).value();
  EXPECT_EQ(it.next().error(), ColumnarError::RleDecode("Invalid count"));
  // A generic column that claims more values than its bytes hold.
  const Bytes generic{0x01, 0x02, 0x00, 0x02, 0x05, 0x01};
  testing::internal::CaptureStderr();
  // Here x is empty and y claims 5 values with one byte left; the count check fails before a value
  // is read.
  EXPECT_FALSE(from_bytes<RleGeneric>(generic));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Column Deserialize Error: SerializeError(UnexpectedEnd)\n");
}

TEST(Columnar, BorrowedByteStringsReferToTheInput) {
  const Bytes v1{1, 2, 3};
  const std::vector<Borrowed> rows{{v1}, {ByteView{}}};
  const Bytes b = to_vec<Borrowed>(rows);
  auto back = from_bytes<Borrowed>(b).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(Bytes(back[0].bytes.begin(), back[0].bytes.end()), v1);
  // The pointer must lie inside b, which shows that the bytes were not copied.
  EXPECT_GE(back[0].bytes.data(), b.data());
  EXPECT_LT(back[0].bytes.data(), b.data() + b.size());
  EXPECT_TRUE(back[1].bytes.empty());
}

TEST(Columnar, RandomTablesRoundTripEagerAndLazy) {
  std::mt19937_64 rng(20104);
  for (int round = 0; round < 200; ++round) {
    std::vector<MixedRow> rows(rng() % 60);
    std::int64_t counter = static_cast<std::int64_t>(rng() % 100);
    for (auto& r : rows) {
      r.kind = static_cast<std::uint8_t>(rng() % 3);
      r.peer = static_cast<std::uint32_t>(rng() % 2);
      // Mixing 1 with random values yields both runs and literals.
      r.len = rng() % 2 ? 1 : rng();
      counter += static_cast<std::int64_t>(rng() % 3);
      r.counter = counter;
      r.lamport = static_cast<std::uint32_t>(rng());
      r.deleted = rng() % 4 == 0;
      // The random shift varies the magnitude, so the encoded ids differ in length.
      r.id = rng() >> (rng() % 64);
      r.value.resize(rng() % 5);
      for (auto& x : r.value) x = static_cast<std::uint8_t>(rng());
    }
    const Bytes b = to_vec<MixedRow>(rows);
    EXPECT_EQ(from_bytes<MixedRow>(b).value(), rows);
    EXPECT_EQ(iterate<MixedRow>(b), rows);
  }
}

}  // namespace
}  // namespace strevel
