/*
 * Pins the exact wording of the engine's errors and how they turn into one another. Errors are
 * built through their factories and read back through message() for the full sentence, text() for
 * the bare payload and debug() for the structural form. Further tests convert columnar errors into
 * engine errors and pass errors both ways between VeskError and VeskEncodeError, where several
 * kinds fold into one. Since strings are compared literally, a changed space or comma in an error
 * text fails here. The internal-error test also sets the backtrace switch, which the formatter
 * reads without being passed it.
 */
#include "vesk-common/error.h"

#include <gtest/gtest.h>

#include "vesk-common/container_id.h"

namespace vesk_common {
namespace {

TEST(VeskErrorText, MessagesWithPayloads) {
  struct Case {
    VeskError e;
    std::string text;
  };
  // Payload order differs between factories. UnmatchedContext(1, 2) takes the expected id first,
  // though its sentence prints the found one first. OutOfBound(5, 3, "x") takes the position
  // before the length, while the tree's IndexOutOfBound(2, 3) takes the length before the index.
  // Ids are written {peer, counter} but print as counter@peer, so {7, 12} reads 12@7. The blank
  // that ends the UsedOpID text is part of the expected value.
  const std::vector<Case> cases = {
      {VeskError::UnmatchedContext(1, 2), "Context's client_id(2) does not match Container's client_id(1)"},
      {VeskError::DecodeError("bad"), "Decode error: (bad)"},
      {VeskError::IncompatibleFutureEncodingError(9),
       "Decode error: Encoding version \"9\" is incompatible. Vesk's encoding is backward compatible but not "
       "forward compatible. Please upgrade the version of Vesk to support this version of the exported data."},
      {VeskError::NotFoundError("x"), "Cannot find (x)"},
      {VeskError::OutOfBound(5, 3, "x"), "Index out of bound. The given pos is 5, but the length is 3. x"},
      {VeskError::UsedOpID({7, 12}),
       "Every op id should be unique. ID 12@7 has been used. You should use a new PeerID to edit the content. "},
      {VeskError::ConcurrentOpsWithSamePeerID(7, 3, 2),
       "Concurrent ops with the same peer id is not allowed. PeerID: 7, LastCounter: 3, CurrentCounter: 2"},
      {VeskError::TreeError(VeskTreeError::IndexOutOfBound(2, 3)),
       "Movable Tree Error: The index(3) should be <= the length of children (2)"},
      {VeskError::TreeError(VeskTreeError::TreeNodeNotExist({7, 1})),
       "Movable Tree Error: TreeID TreeID { peer: 7, counter: 1 } doesn't exist"},
      {VeskError::StyleConfigMissing("bold"),
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration "
       "using `configTextStyle` on your Vesk doc."},
      {VeskError::FrontiersNotFound({7, 12}), "The given ID (12@7) is not contained by the doc"},
      {VeskError::UndoInvalidIdSpan({7, 12}), "The given ID (12@7) is not contained by the doc"},
      {VeskError::MisuseDetachedContainer("inner_state"),
       "The given method (inner_state) is not allowed when the container is detached. You should insert the "
       "container to the doc first."},
      {VeskError::NotImplemented("thing"), "Not implemented: thing"},
      {VeskError::UndoWithDifferentPeerId(1, 2), "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {VeskError::UTF8InUnicodeCodePoint(4), "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {VeskError::InvalidRootContainerName(), "Invalid root container name! Don't include '/' or '\\0'"},
      {VeskError::ContainerDeleted(ContainerID::new_normal({7, 12}, ContainerType::Text)),
       "The container cid:12@7:Text is deleted. You cannot apply the op on a deleted container."},
      {VeskError::ContainersNotFound({ContainerID::root("a", ContainerType::Map),
                                      ContainerID::new_normal({7, 12}, ContainerType::List)}),
       "The containers [Root(\"a\" Map), Normal(List 12@7)] are not found in the doc"},
      {VeskError::Unknown("u"), "Unknown Error (u)"},
  };
  // The kind's name is printed on failure because the cases share this one line, and
  // FrontiersNotFound and UndoInvalidIdSpan even share their text.
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text) << kind_name(c.e.kind());
}

// The plain form stays on one line: a single unnamed payload goes in parentheses, named fields go
// in braces, and a kind without payload is just its name. String payloads are quoted and escaped,
// so a"b gains a backslash before its inner quote.
TEST(VeskErrorText, DebugForms) {
  EXPECT_EQ(VeskError::DecodeError("a\"b").debug(), "DecodeError(\"a\\\"b\")");
  EXPECT_EQ(VeskError::OutOfBound(5, 3, "x").debug(), "OutOfBound { pos: 5, len: 3, info: \"x\" }");
  EXPECT_EQ(VeskError::LockError().debug(), "LockError");
  // The id appears in its short counter@peer form, unlike the TreeID below, which spells out its
  // fields.
  EXPECT_EQ(VeskError::UsedOpID({7, 12}).debug(), "UsedOpID { id: 12@7 }");
  EXPECT_EQ(VeskError::TreeError(VeskTreeError::TreeNodeNotExist({7, 1})).debug(),
            "TreeError(TreeNodeNotExist(TreeID { peer: 7, counter: 1 }))");
  // Passing true gives the multi-line form: each nesting level indents by four more spaces and
  // each item ends in a comma, so the fields of the TreeID, three levels deep, start after twelve
  // spaces.
  EXPECT_EQ(VeskError::TreeError(VeskTreeError::TreeNodeNotExist({7, 1})).debug(true),
            "TreeError(\n    TreeNodeNotExist(\n        TreeID {\n            peer: 7,\n            counter: 1,\n"
            "        },\n    ),\n)");
  EXPECT_EQ(VeskError::UnmatchedContext(1, 2).debug(true), "UnmatchedContext {\n    expected: 1,\n    found: 2,\n}");
  EXPECT_EQ(VeskEncodeError::FrontiersNotFound("f").debug(), "FrontiersNotFound(\"f\")");
}

// Four columnar kinds count as bad input and become DecodeError with a "Failed to decode Columnar:
// " prefix. The other five become Unknown and, as the IOError case shows, get no such prefix.
TEST(VeskErrorConvert, ColumnarKinds) {
  VeskError overflow = VeskError::from_columnar(ColumnarErrorKind::OverflowError, "overflow error");
  EXPECT_EQ(overflow.kind(), VeskError::Kind::DecodeError);
  // Two layers of wording meet here: the conversion adds the inner prefix to the payload, and
  // message() adds the outer "Decode error: (...)".
  EXPECT_EQ(overflow.message(), "Decode error: (Failed to decode Columnar: overflow error)");
  for (auto k : {ColumnarErrorKind::ColumnarDecodeError, ColumnarErrorKind::RleEncodeError,
                 ColumnarErrorKind::RleDecodeError}) {
    // text() returns the payload alone, so the outer wording is absent.
    EXPECT_EQ(VeskError::from_columnar(k, "m").text(), "Failed to decode Columnar: m");
  }
  VeskError io = VeskError::from_columnar(ColumnarErrorKind::IOError, "io error: disk");
  EXPECT_EQ(io.kind(), VeskError::Kind::Unknown);
  EXPECT_EQ(io.message(), "Unknown Error (io error: disk)");
  for (auto k : {ColumnarErrorKind::SerializeError, ColumnarErrorKind::ColumnarEncodeError,
                 ColumnarErrorKind::InvalidStrategy, ColumnarErrorKind::Unknown}) {
    EXPECT_EQ(VeskError::from_columnar(k, "m").kind(), VeskError::Kind::Unknown);
  }
}

// Neither enum has a counterpart for each kind of the other, so conversion keeps the text where
// the kind cannot survive.
TEST(VeskErrorConvert, BetweenEngineAndExportErrors) {
  // UnknownContainer is built without a payload, so its whole sentence becomes the payload of
  // Unknown.
  VeskError unknown = VeskError::from(VeskEncodeError::UnknownContainer());
  EXPECT_EQ(unknown.kind(), VeskError::Kind::Unknown);
  EXPECT_EQ(unknown.message(),
            "Unknown Error (Cannot export shallow snapshot with unknown container type. Please upgrade the Vesk "
            "version.)");
  EXPECT_EQ(VeskError::from(VeskEncodeError::FrontiersNotFound("f")).message(), "Cannot find (f)");
  EXPECT_EQ(VeskError::from(VeskEncodeError::DecodeError("d")).message(), "Decode error: (d)");
  EXPECT_EQ(VeskError::from(VeskEncodeError::InternalError("i")).message(), "Unknown Error (i)");

  // The id is turned into text on the way, since the export error carries a string: {7, 12}
  // arrives as "12@7".
  EXPECT_EQ(VeskEncodeError::from(VeskError::FrontiersNotFound({7, 12})).message(),
            "The frontiers are not found in this doc: 12@7");
  // LockError has no text field to hand over, so a full sentence fills the InternalError instead.
  VeskEncodeError lock = VeskEncodeError::from(VeskError::LockError());
  EXPECT_EQ(lock.kind(), VeskEncodeError::Kind::InternalError);
  EXPECT_EQ(lock.message(), "Export failed: Cannot get lock or the lock is poisoned");
  EXPECT_EQ(VeskEncodeError::from(VeskError::NotFoundError("n")).message(),
            "The frontiers are not found in this doc: n");
  // Just the payload "u" crosses over; the "Unknown Error (...)" wording is left behind, which
  // keeps prefixes from piling up.
  EXPECT_EQ(VeskEncodeError::from(VeskError::Unknown("u")).message(), "Export failed: u");

  // There and back keeps DecodeError and the texts of NotFoundError and Unknown.
  for (const VeskError& e : {VeskError::DecodeError("d"), VeskError::NotFoundError("n"), VeskError::Unknown("u")}) {
    // NotFoundError travels as the export side's frontiers error and Unknown as its InternalError;
    // both map back to the kind they came from.
    VeskError back = VeskError::from(VeskEncodeError::from(e));
    EXPECT_EQ(back.kind(), e.kind());
    EXPECT_EQ(back.text(), e.text());
  }
}

TEST(VeskErrorInternal, TextWithLocation) {
  // Capture must be off for the exact comparison that follows, because a backtrace would be
  // appended to the text.
  error::set_backtrace_capture(false);
  EXPECT_EQ(error::format_internal_error_message("bad", {"engine/state", 3, 7}), "bad at engine/state:3:7");
  // No location is passed, yet the text names this test file: internal() picks up the place of its
  // caller. The line number is left out of the check, so edits above do not break it.
  VeskEncodeError e = VeskEncodeError::internal("oops");
  EXPECT_TRUE(e.text().starts_with("oops at ")) << e.text();
  EXPECT_NE(e.text().find("error_test.cc:"), std::string::npos) << e.text();

  error::set_backtrace_capture(true);
  std::string traced = error::format_internal_error_message("bad", {"f", 1, 2});
  // Switched off again before the check, so the setting does not leak into tests that run later in
  // this process.
  error::set_backtrace_capture(false);
  // Frames differ between builds and machines, so just the fixed beginning is compared.
  EXPECT_TRUE(traced.starts_with("bad at f:1:2\nBacktrace:\n")) << traced;
}

// After conversion the error still answers to its VeskError kind; its own message is the full
// sentence, while its code's message is the bare name of the kind.
TEST(VeskErrorSupport, CarriesKindAndMessage) {
  support::Error e = VeskError::NotFoundError("x").to_error();
  EXPECT_TRUE(e.is(VeskError::Kind::NotFoundError));
  EXPECT_EQ(e.message(), "Cannot find (x)");
  EXPECT_EQ(e.code().message(), "NotFoundError");
}

// Asking for a field that the kind does not carry ends the process instead of returning an empty
// string, so callers must check kind() before text().
TEST(VeskErrorDeathTest, MissingFieldStops) {
  EXPECT_DEATH((void)VeskError::LockError().text(), "VeskError::LockError has no field text");
}

}  // namespace
}  // namespace vesk_common
