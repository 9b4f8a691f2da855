/*
 * Builds the engine's errors and renders them as a user message or a diagnostic form. A VeskError
 * pairs a kind with one payload variant: the factories choose both, the accessors check them and
 * stop the program on a mismatch, and message() and debug() read through those accessors.
 * VeskTreeError travels inside a VeskError, while VeskEncodeError is a separate type with
 * conversions both ways. Errors leave for the standard error machinery through to_error and the
 * category. A new kind has to be added to message(), to kind_name and, if it carries data, to
 * debug().
 */
#include "vesk-common/error.h"

#include <execinfo.h>

#include <atomic>

#include "vesk-common/container_id.h"
#include "vesk-common/panic.h"

namespace vesk_common {
namespace {

// The pretty form puts a comma after every entry, the plain form only between them; an empty list
// is "[]" in both. The four-blank indent is relative: inside a pretty DebugStruct field, the lines
// after the first move in by another four.
std::string debug_list(const std::vector<ContainerID>& ids, bool pretty) {
  if (ids.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (pretty) {
      out += "\n    " + ids[i].debug() + ",";
    } else {
      if (i > 0) out += ", ";
      out += ids[i].debug();
    }
  }
  out += pretty ? "\n]" : "]";
  return out;
}

// Process-wide and off at the start. It is atomic because one thread may switch it while another
// is formatting an error.
std::atomic<bool> g_backtrace_capture{false};

}  // namespace

// ---- VeskTreeError

VeskTreeError VeskTreeError::IndexOutOfBound(std::size_t len, std::size_t index) {
  // len_ and index_ are set for this kind only, so other kinds must not print them.
  VeskTreeError e(Kind::IndexOutOfBound);
  e.len_ = len;
  e.index_ = index;
  return e;
}

std::string VeskTreeError::message() const {
  switch (kind_) {
    case Kind::CyclicMoveError: return "`Cycle move` occurs when moving tree nodes.";
    case Kind::InvalidParent: return "The provided parent id is invalid";
    case Kind::TreeNodeParentNotFound: return fmt::format("The parent of tree node is not found {}", id_);
    case Kind::TreeNodeNotExist: return fmt::format("TreeID {} doesn't exist", id_);
    // The message names the index first, the reverse of the factory's order: IndexOutOfBound(3, 5)
    // gives "The index(5) should be <= the length of children (3)".
    case Kind::IndexOutOfBound:
      return fmt::format("The index({}) should be <= the length of children ({})", index_, len_);
    case Kind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by "
             "`VeskTree::set_enable_fractional_index`";
    case Kind::TreeNodeDeletedOrNotExist: return fmt::format("TreeID {} is deleted or does not exist", id_);
  }
  // The switch has no default, so a compiler can warn about a kind left out. This line is reached
  // only with a value outside the enum.
  panic("unknown tree error kind");
}

std::string VeskTreeError::debug(bool pretty) const {
  // The id follows the same pretty flag as the layout around it; if it spans lines, debug_tuple
  // indents them.
  auto id_text = [&] { return pretty ? fmt::format("{:#}", id_) : fmt::format("{}", id_); };
  switch (kind_) {
    case Kind::CyclicMoveError: return "CyclicMoveError";
    case Kind::InvalidParent: return "InvalidParent";
    case Kind::TreeNodeParentNotFound: return debug_tuple("TreeNodeParentNotFound", id_text(), pretty);
    case Kind::TreeNodeNotExist: return debug_tuple("TreeNodeNotExist", id_text(), pretty);
    case Kind::IndexOutOfBound:
      return DebugStruct("IndexOutOfBound", pretty)
          .field("len", fmt::to_string(len_))
          .field("index", fmt::to_string(index_))
          .finish();
    case Kind::FractionalIndexNotEnabled: return "FractionalIndexNotEnabled";
    case Kind::TreeNodeDeletedOrNotExist: return debug_tuple("TreeNodeDeletedOrNotExist", id_text(), pretty);
  }
  panic("unknown tree error kind");
}

// ---- VeskError

VeskError VeskError::UnmatchedContext(PeerID expected, PeerID found) {
  // Numbers is a bare pair whose meaning depends on the kind, so the order here must agree with
  // the accessors: a is read by expected() and b by found(). Six kinds share this payload type;
  // those with a single number leave b at 0.
  return {Kind::UnmatchedContext, Numbers{expected, found}};
}
VeskError VeskError::IncompatibleFutureEncodingError(std::size_t version) {
  return {Kind::IncompatibleFutureEncodingError, Numbers{version, 0}};
}
VeskError VeskError::OutOfBound(std::size_t pos, std::size_t len, std::string info) {
  return {Kind::OutOfBound, OutOfBoundData{pos, len, std::move(info)}};
}
VeskError VeskError::UsedOpID(ID id) { return {Kind::UsedOpID, id}; }
VeskError VeskError::ConcurrentOpsWithSamePeerID(PeerID peer, Counter last_counter, Counter current) {
  return {Kind::ConcurrentOpsWithSamePeerID, ConcurrentData{peer, last_counter, current}};
}
VeskError VeskError::TreeError(VeskTreeError error) { return {Kind::TreeError, error}; }
VeskError VeskError::StyleConfigMissing(InternalString key) { return {Kind::StyleConfigMissing, std::move(key)}; }
VeskError VeskError::FrontiersNotFound(ID id) { return {Kind::FrontiersNotFound, id}; }
VeskError VeskError::MisuseDetachedContainer(std::string_view method) {
  // The payload keeps a view, not a copy, so the text must outlive the error and all its copies. A
  // string literal does; a temporary string does not. NotImplemented below has the same rule.
  return {Kind::MisuseDetachedContainer, method};
}
VeskError VeskError::NotImplemented(std::string_view what) { return {Kind::NotImplemented, what}; }
VeskError VeskError::UndoInvalidIdSpan(ID id) { return {Kind::UndoInvalidIdSpan, id}; }
VeskError VeskError::UndoWithDifferentPeerId(PeerID expected, PeerID actual) {
  // Uses the same slots as UnmatchedContext, but b is read by actual() here instead of found().
  return {Kind::UndoWithDifferentPeerId, Numbers{expected, actual}};
}
VeskError VeskError::UTF8InUnicodeCodePoint(std::size_t pos) { return {Kind::UTF8InUnicodeCodePoint, Numbers{pos, 0}}; }
VeskError VeskError::UTF16InUnicodeCodePoint(std::size_t pos) {
  return {Kind::UTF16InUnicodeCodePoint, Numbers{pos, 0}};
}
VeskError VeskError::EndIndexLessThanStartIndex(std::size_t start, std::size_t end) {
  return {Kind::EndIndexLessThanStartIndex, Numbers{start, end}};
}
VeskError VeskError::ContainerDeleted(const ContainerID& container) {
  // The identifier is copied once into shared constant storage, and copies of the error then share
  // it.
  return {Kind::ContainerDeleted, std::make_shared<const ContainerID>(container)};
}
VeskError VeskError::ContainersNotFound(std::vector<ContainerID> containers) {
  // Takes over the caller's list and shares it in the same way, so copying the error does not copy
  // the identifiers.
  return {Kind::ContainersNotFound, std::make_shared<const std::vector<ContainerID>>(std::move(containers))};
}

// Four columnar kinds, the encode one included, become a DecodeError with a prefix; all others
// become Unknown with the message untouched. An OverflowError "x" therefore reads "Decode error:
// (Failed to decode Columnar: x)" in the end.
VeskError VeskError::from_columnar(ColumnarErrorKind kind, std::string_view message) {
  switch (kind) {
    case ColumnarErrorKind::ColumnarDecodeError:
    case ColumnarErrorKind::RleEncodeError:
    case ColumnarErrorKind::RleDecodeError:
    case ColumnarErrorKind::OverflowError:
      return DecodeError(fmt::format("Failed to decode Columnar: {}", message));
    default:
      return Unknown(std::string(message));
  }
}

// Passes on the raw text where the kind has some, since message() of the new error adds its own
// wording and a finished message would be wrapped twice. The conversion in the other direction is
// matched to this one: InternalError "x" becomes Unknown "x" and turns back into InternalError
// "x".
VeskError VeskError::from(const VeskEncodeError& error) {
  using E = VeskEncodeError::Kind;
  switch (error.kind()) {
    case E::FrontiersNotFound: return NotFoundError(error.text());
    case E::DecodeError: return DecodeError(error.text());
    case E::InternalError: return Unknown(error.text());
    // These two kinds are described by fixed sentences and not by a text, so the whole message is
    // carried over.
    case E::ShallowSnapshotIncompatibleWithOldFormat:
    case E::UnknownContainer: return Unknown(error.message());
  }
  panic("unknown encode error kind");
}

// Reading a field the kind does not have is a programming mistake, not a condition to recover
// from, so it stops the program and names both the kind and the field.
void VeskError::missing(std::string_view field) const {
  panic(fmt::format("VeskError::{} has no field {}", kind_name(kind_), field));
}

// Checks the type of the payload, not the kind. Where several kinds share a payload type, the
// accessor has to check the kind itself before it calls this. The reference points into the error
// and is valid only as long as the error is.
template <class T>
const T& VeskError::payload(std::string_view field) const {
  const T* p = std::get_if<T>(&payload_);
  if (p == nullptr) missing(field);
  return *p;
}

const std::string& VeskError::text() const {
  // OutOfBound keeps its text inside a struct next to the numbers. Without this branch, text()
  // would stop the program for that kind, and message() and debug() both call it.
  if (kind_ == Kind::OutOfBound) return payload<OutOfBoundData>("info").info;
  return payload<std::string>("text");
}
std::string_view VeskError::static_text() const { return payload<std::string_view>("static text"); }

PeerID VeskError::expected() const {
  // The pair alone would not do as a check: an EndIndexLessThanStartIndex also holds Numbers, and
  // its start would be returned as a peer.
  if (kind_ != Kind::UnmatchedContext && kind_ != Kind::UndoWithDifferentPeerId) missing("expected");
  return payload<Numbers>("expected").a;
}
PeerID VeskError::found() const {
  // found() and actual() read the same slot b. Only the kind checks keep the two names from being
  // used for each other's errors.
  if (kind_ != Kind::UnmatchedContext) missing("found");
  return payload<Numbers>("found").b;
}
PeerID VeskError::actual() const {
  if (kind_ != Kind::UndoWithDifferentPeerId) missing("actual");
  return payload<Numbers>("actual").b;
}
std::size_t VeskError::start() const {
  // Both ends of the range are guarded by kind for the same reason: the slots also hold peers,
  // versions and positions.
  if (kind_ != Kind::EndIndexLessThanStartIndex) missing("start");
  return payload<Numbers>("start").a;
}
std::size_t VeskError::end() const {
  if (kind_ != Kind::EndIndexLessThanStartIndex) missing("end");
  return payload<Numbers>("end").b;
}
std::size_t VeskError::version() const {
  if (kind_ != Kind::IncompatibleFutureEncodingError) missing("version");
  return payload<Numbers>("version").a;
}

// Three kinds have a position, kept in two different payload types, so the kind decides where to
// look.
std::size_t VeskError::pos() const {
  if (kind_ == Kind::OutOfBound) return payload<OutOfBoundData>("pos").pos;
  if (kind_ == Kind::UTF8InUnicodeCodePoint || kind_ == Kind::UTF16InUnicodeCodePoint) {
    return payload<Numbers>("pos").a;
  }
  missing("pos");
}
// This and the three accessors after it rely on the payload type alone, as OutOfBoundData and
// ConcurrentData describe one sort of error each.
std::size_t VeskError::len() const { return payload<OutOfBoundData>("len").len; }
PeerID VeskError::peer() const { return payload<ConcurrentData>("peer").peer; }
Counter VeskError::last_counter() const { return payload<ConcurrentData>("last_counter").last_counter; }
Counter VeskError::current() const { return payload<ConcurrentData>("current").current; }
// Serves UsedOpID, FrontiersNotFound and UndoInvalidIdSpan alike, since the id means the same to a
// reader of all three.
ID VeskError::id() const { return payload<ID>("id"); }
const VeskTreeError& VeskError::tree_error() const { return payload<VeskTreeError>("tree error"); }
const InternalString& VeskError::style_key() const { return payload<InternalString>("key"); }
// The reference is to the shared identifier, which lives until the last copy of the error that
// holds it is gone.
const ContainerID& VeskError::container() const {
  return *payload<std::shared_ptr<const ContainerID>>("container");
}
const std::vector<ContainerID>& VeskError::containers() const {
  return *payload<std::shared_ptr<const std::vector<ContainerID>>>("containers");
}

std::string VeskError::message() const {
  switch (kind_) {
    case Kind::UnmatchedContext:
      // The found peer comes first: UnmatchedContext(1, 2), with 1 expected, says that
      // client_id(2) does not match client_id(1).
      return fmt::format("Context's client_id({}) does not match Container's client_id({})", found(), expected());
    case Kind::DecodeVersionVectorError: return "Decode error: Version vector error. Please provide correct version.";
    // Tests compare this wording letter by letter, including the parentheses, so a change here
    // shows up well outside this function.
    case Kind::DecodeError: return fmt::format("Decode error: ({})", text());
    case Kind::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is "
             "incompatible due to a breaking change.";
    case Kind::DecodeChecksumMismatchError: return "Decode error: Checksum mismatch. The data is corrupted.";
    case Kind::IncompatibleFutureEncodingError:
      return fmt::format(
          "Decode error: Encoding version \"{}\" is incompatible. Vesk's encoding is backward compatible but "
          "not forward compatible. Please upgrade the version of Vesk to support this version of the exported "
          "data.",
          version());
    case Kind::JsError: return fmt::format("Js error ({})", text());
    case Kind::LockError: return "Cannot get lock or the lock is poisoned";
    case Kind::DuplicatedTransactionError: return "Each AppState can only have one transaction at a time";
    case Kind::NotFoundError: return fmt::format("Cannot find ({})", text());
    case Kind::TransactionError: return fmt::format("Transaction error ({})", text());
    case Kind::OutOfBound:
      // The info is appended after the sentence as it is. If it is empty, the message ends with a
      // blank.
      return fmt::format("Index out of bound. The given pos is {}, but the length is {}. {}", pos(), len(), text());
    case Kind::UsedOpID:
      return fmt::format(
          "Every op id should be unique. ID {} has been used. You should use a new PeerID to edit the content. ",
          id());
    case Kind::ConcurrentOpsWithSamePeerID:
      return fmt::format(
          "Concurrent ops with the same peer id is not allowed. PeerID: {}, LastCounter: {}, CurrentCounter: {}",
          peer(), last_counter(), current());
    case Kind::TreeError: return "Movable Tree Error: " + tree_error().message();
    case Kind::ArgErr: return fmt::format("Invalid argument ({})", text());
    case Kind::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
             "enabled.";
    case Kind::StyleConfigMissing:
      return fmt::format(
          "Style configuration missing for \"({})\". Please provide the style configuration using "
          "`configTextStyle` on your Vesk doc.",
          style_key().debug());
    case Kind::Unknown: return fmt::format("Unknown Error ({})", text());
    // Both kinds read the same to a user; debug() or the kind itself tells them apart.
    case Kind::FrontiersNotFound:
    case Kind::UndoInvalidIdSpan: return fmt::format("The given ID ({}) is not contained by the doc", id());
    case Kind::ImportWhenInTxn: return "Cannot import when the doc is in a transaction";
    case Kind::MisuseDetachedContainer:
      return fmt::format(
          "The given method ({}) is not allowed when the container is detached. You should insert the "
          "container to the doc first.",
          static_text());
    case Kind::NotImplemented: return fmt::format("Not implemented: {}", static_text());
    case Kind::ReattachAttachedContainer: return "Reattach a container that is already attached";
    case Kind::EditWhenDetached: return "Edit is not allowed when the doc is in the detached mode.";
    case Kind::UndoWithDifferentPeerId:
      return fmt::format("PeerID cannot be changed. Expected: {}, Actual: {}", expected(), actual());
    case Kind::UndoGroupAlreadyStarted: return "There is already an active undo group, call `group_end` first";
    case Kind::InvalidJsonSchema: return "Invalid JSON schema";
    // The stored position does not appear in this message or the UTF-16 one, and the end index
    // message leaves out its two numbers as well. Only debug() shows them.
    case Kind::UTF8InUnicodeCodePoint:
      return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case Kind::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case Kind::EndIndexLessThanStartIndex: return "The end index cannot be less than the start index";
    case Kind::InvalidRootContainerName: return "Invalid root container name! Don't include '/' or '\\0'";
    case Kind::ImportUpdatesThatDependsOnOutdatedVersion:
      return "Import Failed: The dependencies of the importing updates are not included in the shallow history "
             "of the doc.";
    case Kind::SwitchToVersionBeforeShallowRoot:
      return "You cannot switch a document to a version before the shallow history's start version.";
    case Kind::ContainerDeleted:
      return fmt::format("The container {} is deleted. You cannot apply the op on a deleted container.",
                         container());
    case Kind::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    case Kind::ContainersNotFound:
      // The plain list is used whatever the caller wants elsewhere, so that the message stays on
      // one line.
      return fmt::format("The containers {} are not found in the doc", debug_list(containers(), false));
    case Kind::ImportUnsupportedEncodingMode: return "Import failed: Deprecated encoding mode";
  }
  panic("unknown engine error kind");
}

// Kinds with named fields use the struct layout, kinds with a single unnamed value the tuple
// layout, and kinds without data print as their name. UnmatchedContext(1, 2) gives
// "UnmatchedContext { expected: 1, found: 2 }".
std::string VeskError::debug(bool pretty) const {
  std::string_view name = kind_name(kind_);
  // Fields are printed in the order of the list. The values are already text, so quoting has to be
  // done by the caller.
  auto fields = [&](std::initializer_list<std::pair<std::string_view, std::string>> list) {
    DebugStruct s(name, pretty);
    for (const auto& [k, v] : list) s.field(k, v);
    return s.finish();
  };
  auto one = [&](const std::string& v) { return debug_tuple(name, v, pretty); };
  auto n = [](auto v) { return fmt::format("{}", v); };
  switch (kind_) {
    case Kind::UnmatchedContext: return fields({{"expected", n(expected())}, {"found", n(found())}});
    case Kind::DecodeError:
    case Kind::JsError:
    case Kind::NotFoundError:
    case Kind::TransactionError:
    case Kind::ArgErr:
    // Quoting escapes line breaks and quotes in the text, so text from elsewhere cannot be
    // mistaken for part of the layout.
    case Kind::Unknown: return one(quoted(text()));
    case Kind::IncompatibleFutureEncodingError: return one(n(version()));
    case Kind::OutOfBound: return fields({{"pos", n(pos())}, {"len", n(len())}, {"info", quoted(text())}});
    // The id is a named field here but a bare value in FrontiersNotFound: for peer 7 and counter
    // 12 the forms are "UsedOpID { id: 12@7 }" and "FrontiersNotFound(12@7)".
    case Kind::UsedOpID: return fields({{"id", n(id())}});
    case Kind::ConcurrentOpsWithSamePeerID:
      return fields({{"peer", n(peer())}, {"last_counter", n(last_counter())}, {"current", n(current())}});
    // The inner error is rendered with the same flag first, then indented as a whole by the tuple
    // around it.
    case Kind::TreeError: return one(tree_error().debug(pretty));
    case Kind::StyleConfigMissing: return one(style_key().debug());
    case Kind::FrontiersNotFound:
    case Kind::UndoInvalidIdSpan: return one(n(id()));
    case Kind::MisuseDetachedContainer: return fields({{"method", quoted(static_text())}});
    case Kind::NotImplemented: return one(quoted(static_text()));
    case Kind::UndoWithDifferentPeerId: return fields({{"expected", n(expected())}, {"actual", n(actual())}});
    case Kind::UTF8InUnicodeCodePoint:
    case Kind::UTF16InUnicodeCodePoint: return fields({{"pos", n(pos())}});
    case Kind::EndIndexLessThanStartIndex: return fields({{"start", n(start())}, {"end", n(end())}});
    case Kind::ContainerDeleted: return fields({{"container", container().debug()}});
    case Kind::ContainersNotFound: return fields({{"containers", debug_list(containers(), pretty)}});
    // Takes the kinds without data. A kind that carries data but has no case above also ends up
    // here, and its data is silently left out.
    default: return std::string(name);
  }
}

// The kind survives as the error code and the fields only as words in the message; they cannot be
// read back from the result.
support::Error VeskError::to_error() const { return support::Error(make_error_code(kind_), message()); }

// The names are literals, so the returned view stays valid for good. They appear in debug(), in
// the category's messages and in the panic text of missing(), and must match the enumerators to be
// of use there.
std::string_view kind_name(VeskError::Kind kind) {
  using K = VeskError::Kind;
  switch (kind) {
    case K::UnmatchedContext: return "UnmatchedContext";
    case K::DecodeVersionVectorError: return "DecodeVersionVectorError";
    case K::DecodeError: return "DecodeError";
    case K::DecodeDataCorruptionError: return "DecodeDataCorruptionError";
    case K::DecodeChecksumMismatchError: return "DecodeChecksumMismatchError";
    case K::IncompatibleFutureEncodingError: return "IncompatibleFutureEncodingError";
    case K::JsError: return "JsError";
    case K::LockError: return "LockError";
    case K::DuplicatedTransactionError: return "DuplicatedTransactionError";
    case K::NotFoundError: return "NotFoundError";
    case K::TransactionError: return "TransactionError";
    case K::OutOfBound: return "OutOfBound";
    case K::UsedOpID: return "UsedOpID";
    case K::ConcurrentOpsWithSamePeerID: return "ConcurrentOpsWithSamePeerID";
    case K::TreeError: return "TreeError";
    case K::ArgErr: return "ArgErr";
    case K::AutoCommitNotStarted: return "AutoCommitNotStarted";
    case K::StyleConfigMissing: return "StyleConfigMissing";
    case K::Unknown: return "Unknown";
    case K::FrontiersNotFound: return "FrontiersNotFound";
    case K::ImportWhenInTxn: return "ImportWhenInTxn";
    case K::MisuseDetachedContainer: return "MisuseDetachedContainer";
    case K::NotImplemented: return "NotImplemented";
    case K::ReattachAttachedContainer: return "ReattachAttachedContainer";
    case K::EditWhenDetached: return "EditWhenDetached";
    case K::UndoInvalidIdSpan: return "UndoInvalidIdSpan";
    case K::UndoWithDifferentPeerId: return "UndoWithDifferentPeerId";
    case K::UndoGroupAlreadyStarted: return "UndoGroupAlreadyStarted";
    case K::InvalidJsonSchema: return "InvalidJsonSchema";
    case K::UTF8InUnicodeCodePoint: return "UTF8InUnicodeCodePoint";
    case K::UTF16InUnicodeCodePoint: return "UTF16InUnicodeCodePoint";
    case K::EndIndexLessThanStartIndex: return "EndIndexLessThanStartIndex";
    case K::InvalidRootContainerName: return "InvalidRootContainerName";
    case K::ImportUpdatesThatDependsOnOutdatedVersion: return "ImportUpdatesThatDependsOnOutdatedVersion";
    case K::SwitchToVersionBeforeShallowRoot: return "SwitchToVersionBeforeShallowRoot";
    case K::ContainerDeleted: return "ContainerDeleted";
    case K::InvalidPeerID: return "InvalidPeerID";
    case K::ContainersNotFound: return "ContainersNotFound";
    case K::ImportUnsupportedEncodingMode: return "ImportUnsupportedEncodingMode";
  }
  // Answers a value outside the enum with a placeholder instead of stopping, unlike message(). The
  // category may be asked about an arbitrary integer.
  return "?";
}

namespace {
class VeskErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vesk"; }
  std::string message(int code) const override {
    // Codes are the kind plus one, because a std::error_code of 0 means success and the first kind
    // would otherwise look like no error. The subtraction must stay in step with the code that
    // make_error_code assigns.
    return std::string(kind_name(static_cast<VeskError::Kind>(code - 1)));
  }
};
}  // namespace

const std::error_category& vesk_error_category() {
  // Error codes compare their categories by address, so there has to be exactly one object. A
  // local static is created on first use, and the language makes that first use thread-safe.
  static const VeskErrorCategory category;
  return category;
}

// ---- VeskEncodeError

VeskEncodeError VeskEncodeError::internal(std::string_view message, error::SourceLocation where) {
  // The location, and the backtrace if capture is on, become part of the text at this moment;
  // switching capture on later adds nothing to an existing error.
  return InternalError(error::format_internal_error_message(message, where));
}

// Keeps raw texts raw, so that message() adds its prefix just once. FrontiersNotFound turns its id
// into text: peer 7, counter 12 becomes "12@7", and converting back gives a NotFoundError with
// that text, no longer an ID.
VeskEncodeError VeskEncodeError::from(const VeskError& e) {
  using K = VeskError::Kind;
  switch (e.kind()) {
    case K::DecodeError: return DecodeError(e.text());
    case K::NotFoundError: return FrontiersNotFound(e.text());
    case K::Unknown: return InternalError(e.text());
    case K::FrontiersNotFound: return FrontiersNotFound(fmt::format("{}", e.id()));
    // Kinds with no counterpart bring their full message, so a LockError reads "Export failed:
    // Cannot get lock or the lock is poisoned".
    default: return InternalError(e.message());
  }
}

// The prefixes are added only here; text_ holds the bare detail, which the conversions and debug()
// depend on.
std::string VeskEncodeError::message() const {
  switch (kind_) {
    case Kind::FrontiersNotFound: return "The frontiers are not found in this doc: " + text_;
    case Kind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
             "snapshots for storage.";
    case Kind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the Vesk version.";
    case Kind::DecodeError: return "Decode error: (" + text_ + ")";
    case Kind::InternalError: return "Export failed: " + text_;
  }
  panic("unknown encode error kind");
}

std::string VeskEncodeError::debug(bool pretty) const {
  switch (kind_) {
    case Kind::FrontiersNotFound: return debug_tuple("FrontiersNotFound", quoted(text_), pretty);
    case Kind::ShallowSnapshotIncompatibleWithOldFormat: return "ShallowSnapshotIncompatibleWithOldFormat";
    case Kind::UnknownContainer: return "UnknownContainer";
    case Kind::DecodeError: return debug_tuple("DecodeError", quoted(text_), pretty);
    case Kind::InternalError: return debug_tuple("InternalError", quoted(text_), pretty);
  }
  panic("unknown encode error kind");
}

// ---- internal errors

namespace error {

// Relaxed order is enough, since the flag guards no other data; a thread that sees the change
// slightly late only formats one more error the old way.
void set_backtrace_capture(bool on) { g_backtrace_capture.store(on, std::memory_order_relaxed); }
bool backtrace_capture() { return g_backtrace_capture.load(std::memory_order_relaxed); }

// Puts the place after the message, as in "bad state at a.cc:12:3". With capture on, the stack of
// the calling thread follows, one numbered frame a line.
std::string format_internal_error_message(std::string_view message, SourceLocation where) {
  std::string out = fmt::format("{} at {}:{}:{}", message, where.file, where.line, where.column);
  if (backtrace_capture()) {
    // At most 64 frames are kept; on a deeper stack the outermost callers are cut off.
    void* frames[64];
    int n = ::backtrace(frames, 64);
    out += "\nBacktrace:\n";
    // The call allocates and gives null when it cannot. The heading then stands without frames,
    // and the message itself is still returned.
    if (char** names = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) {
        out += fmt::format("{:4}: {}\n", i, names[i]);
      }
      // The array and its strings are one allocation, so only the array is freed; freeing the
      // single names would corrupt the heap.
      std::free(names);
    }
  }
  return out;
}

}  // namespace error
}  // namespace vesk_common
