// The document engine's errors (module `vesk_common::error`): `VeskError`,
// through which every engine operation reports a failure; `VeskTreeError`,
// the errors of the movable tree, carried inside it; and `VeskEncodeError`,
// the error of exporting a document. Each kind has a fixed English message
// (`message()`), the text by which the engine reports it, and a diagnostic
// form (`debug()`), plain or pretty.
//
// Also here: the conversions between the two top-level types and from the
// columnar record codec's error, and the text of internal errors.
//
// Plain values: copy and move freely, share nothing between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"

namespace vesk_common {

class ContainerID;  // vesk-common/container_id.h

namespace error {

// Where an internal error was raised: the file name, line and column.
struct SourceLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  static SourceLocation current(std::source_location l = std::source_location::current()) {
    return {l.file_name(), l.line(), l.column()};
  }
};

}  // namespace error

class VeskTreeError {
 public:
  enum class Kind : std::uint8_t {
    CyclicMoveError,
    InvalidParent,
    TreeNodeParentNotFound,
    TreeNodeNotExist,
    IndexOutOfBound,
    FractionalIndexNotEnabled,
    TreeNodeDeletedOrNotExist,
  };

  static VeskTreeError CyclicMoveError() { return VeskTreeError(Kind::CyclicMoveError); }
  static VeskTreeError InvalidParent() { return VeskTreeError(Kind::InvalidParent); }
  static VeskTreeError TreeNodeParentNotFound(TreeID id) { return {Kind::TreeNodeParentNotFound, id}; }
  static VeskTreeError TreeNodeNotExist(TreeID id) { return {Kind::TreeNodeNotExist, id}; }
  static VeskTreeError IndexOutOfBound(std::size_t len, std::size_t index);
  static VeskTreeError FractionalIndexNotEnabled() { return VeskTreeError(Kind::FractionalIndexNotEnabled); }
  static VeskTreeError TreeNodeDeletedOrNotExist(TreeID id) { return {Kind::TreeNodeDeletedOrNotExist, id}; }

  Kind kind() const { return kind_; }
  TreeID tree_id() const { return id_; }   // the three kinds with a node
  std::size_t len() const { return len_; }  // IndexOutOfBound
  std::size_t index() const { return index_; }

  std::string message() const;
  std::string debug(bool pretty = false) const;
  friend bool operator==(const VeskTreeError&, const VeskTreeError&) = default;

 private:
  explicit VeskTreeError(Kind kind) : kind_(kind) {}
  VeskTreeError(Kind kind, TreeID id) : kind_(kind), id_(id) {}
  Kind kind_;
  TreeID id_{};
  std::size_t len_ = 0;
  std::size_t index_ = 0;
};

// The kinds of the columnar record codec's error, in its order; converting
// one needs only the kind and the codec error's message.
enum class ColumnarErrorKind : std::uint8_t {
  SerializeError,
  ColumnarEncodeError,
  ColumnarDecodeError,
  RleEncodeError,
  RleDecodeError,
  InvalidStrategy,
  IOError,
  OverflowError,
  Unknown,
};

class VeskEncodeError;

class VeskError {
 public:
  enum class Kind : std::uint8_t {
    UnmatchedContext,
    DecodeVersionVectorError,
    DecodeError,
    DecodeDataCorruptionError,
    DecodeChecksumMismatchError,
    IncompatibleFutureEncodingError,
    JsError,
    LockError,
    DuplicatedTransactionError,
    NotFoundError,
    TransactionError,
    OutOfBound,
    UsedOpID,
    ConcurrentOpsWithSamePeerID,
    TreeError,
    ArgErr,
    AutoCommitNotStarted,
    StyleConfigMissing,
    Unknown,
    FrontiersNotFound,
    ImportWhenInTxn,
    MisuseDetachedContainer,
    NotImplemented,
    ReattachAttachedContainer,
    EditWhenDetached,
    UndoInvalidIdSpan,
    UndoWithDifferentPeerId,
    UndoGroupAlreadyStarted,
    InvalidJsonSchema,
    UTF8InUnicodeCodePoint,
    UTF16InUnicodeCodePoint,
    EndIndexLessThanStartIndex,
    InvalidRootContainerName,
    ImportUpdatesThatDependsOnOutdatedVersion,
    SwitchToVersionBeforeShallowRoot,
    ContainerDeleted,
    InvalidPeerID,
    ContainersNotFound,
    ImportUnsupportedEncodingMode,
  };

  // One factory per kind, named after it.
  static VeskError UnmatchedContext(PeerID expected, PeerID found);
  static VeskError DecodeVersionVectorError() { return VeskError(Kind::DecodeVersionVectorError); }
  static VeskError DecodeError(std::string text) { return {Kind::DecodeError, std::move(text)}; }
  static VeskError DecodeDataCorruptionError() { return VeskError(Kind::DecodeDataCorruptionError); }
  static VeskError DecodeChecksumMismatchError() { return VeskError(Kind::DecodeChecksumMismatchError); }
  static VeskError IncompatibleFutureEncodingError(std::size_t version);
  static VeskError JsError(std::string text) { return {Kind::JsError, std::move(text)}; }
  static VeskError LockError() { return VeskError(Kind::LockError); }
  static VeskError DuplicatedTransactionError() { return VeskError(Kind::DuplicatedTransactionError); }
  static VeskError NotFoundError(std::string text) { return {Kind::NotFoundError, std::move(text)}; }
  static VeskError TransactionError(std::string text) { return {Kind::TransactionError, std::move(text)}; }
  static VeskError OutOfBound(std::size_t pos, std::size_t len, std::string info);
  static VeskError UsedOpID(ID id);
  static VeskError ConcurrentOpsWithSamePeerID(PeerID peer, Counter last_counter, Counter current);
  static VeskError TreeError(VeskTreeError error);
  static VeskError ArgErr(std::string text) { return {Kind::ArgErr, std::move(text)}; }
  static VeskError AutoCommitNotStarted() { return VeskError(Kind::AutoCommitNotStarted); }
  static VeskError StyleConfigMissing(InternalString key);
  static VeskError Unknown(std::string text) { return {Kind::Unknown, std::move(text)}; }
  static VeskError FrontiersNotFound(ID id);
  static VeskError ImportWhenInTxn() { return VeskError(Kind::ImportWhenInTxn); }
  static VeskError MisuseDetachedContainer(std::string_view method);  // a constant of the program
  static VeskError NotImplemented(std::string_view what);             // a constant of the program
  static VeskError ReattachAttachedContainer() { return VeskError(Kind::ReattachAttachedContainer); }
  static VeskError EditWhenDetached() { return VeskError(Kind::EditWhenDetached); }
  static VeskError UndoInvalidIdSpan(ID id);
  static VeskError UndoWithDifferentPeerId(PeerID expected, PeerID actual);
  static VeskError UndoGroupAlreadyStarted() { return VeskError(Kind::UndoGroupAlreadyStarted); }
  static VeskError InvalidJsonSchema() { return VeskError(Kind::InvalidJsonSchema); }
  static VeskError UTF8InUnicodeCodePoint(std::size_t pos);
  static VeskError UTF16InUnicodeCodePoint(std::size_t pos);
  static VeskError EndIndexLessThanStartIndex(std::size_t start, std::size_t end);
  static VeskError InvalidRootContainerName() { return VeskError(Kind::InvalidRootContainerName); }
  static VeskError ImportUpdatesThatDependsOnOutdatedVersion() {
    return VeskError(Kind::ImportUpdatesThatDependsOnOutdatedVersion);
  }
  static VeskError SwitchToVersionBeforeShallowRoot() { return VeskError(Kind::SwitchToVersionBeforeShallowRoot); }
  static VeskError ContainerDeleted(const ContainerID& container);
  static VeskError InvalidPeerID() { return VeskError(Kind::InvalidPeerID); }
  static VeskError ContainersNotFound(std::vector<ContainerID> containers);
  static VeskError ImportUnsupportedEncodingMode() { return VeskError(Kind::ImportUnsupportedEncodingMode); }

  // A columnar codec error: its decode, run-length and overflow kinds become
  // DecodeError "Failed to decode Columnar: <message>", the others Unknown
  // carrying the message.
  static VeskError from_columnar(ColumnarErrorKind kind, std::string_view message);
  static VeskError from(const VeskEncodeError& error);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }

  // Payload accessors; asking a kind for a field it lacks stops the program.
  const std::string& text() const;           // the kinds with one text; OutOfBound's info
  std::string_view static_text() const;      // MisuseDetachedContainer, NotImplemented
  PeerID expected() const;                   // UnmatchedContext, UndoWithDifferentPeerId
  PeerID found() const;                      // UnmatchedContext
  PeerID actual() const;                     // UndoWithDifferentPeerId
  PeerID peer() const;                       // ConcurrentOpsWithSamePeerID
  Counter last_counter() const;
  Counter current() const;
  std::size_t pos() const;                   // OutOfBound, UTF8/UTF16InUnicodeCodePoint
  std::size_t len() const;                   // OutOfBound
  std::size_t start() const;                 // EndIndexLessThanStartIndex
  std::size_t end() const;
  std::size_t version() const;               // IncompatibleFutureEncodingError
  ID id() const;                             // UsedOpID, FrontiersNotFound, UndoInvalidIdSpan
  const VeskTreeError& tree_error() const;
  const InternalString& style_key() const;
  const ContainerID& container() const;
  const std::vector<ContainerID>& containers() const;

  std::string message() const;
  std::string debug(bool pretty = false) const;

  // As a support::Error: the kind as a code of the "vesk" category, the
  // message as its text.
  support::Error to_error() const;

 private:
  struct Numbers {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
  };
  struct OutOfBoundData {
    std::size_t pos;
    std::size_t len;
    std::string info;
  };
  struct ConcurrentData {
    PeerID peer;
    Counter last_counter;
    Counter current;
  };
  using Payload = std::variant<std::monostate, std::string, std::string_view, Numbers, OutOfBoundData, ID,
                               ConcurrentData, VeskTreeError, InternalString, std::shared_ptr<const ContainerID>,
                               std::shared_ptr<const std::vector<ContainerID>>>;

  explicit VeskError(Kind kind) : kind_(kind) {}
  VeskError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  template <class T>
  const T& payload(std::string_view field) const;
  [[noreturn]] void missing(std::string_view field) const;

  Kind kind_;
  Payload payload_;
};

std::string_view kind_name(VeskError::Kind kind);
const std::error_category& vesk_error_category();

class VeskEncodeError {
 public:
  enum class Kind : std::uint8_t {
    FrontiersNotFound,
    ShallowSnapshotIncompatibleWithOldFormat,
    UnknownContainer,
    DecodeError,
    InternalError,
  };

  static VeskEncodeError FrontiersNotFound(std::string text) { return {Kind::FrontiersNotFound, std::move(text)}; }
  static VeskEncodeError ShallowSnapshotIncompatibleWithOldFormat() {
    return {Kind::ShallowSnapshotIncompatibleWithOldFormat, {}};
  }
  static VeskEncodeError UnknownContainer() { return {Kind::UnknownContainer, {}}; }
  static VeskEncodeError DecodeError(std::string text) { return {Kind::DecodeError, std::move(text)}; }
  static VeskEncodeError InternalError(std::string text) { return {Kind::InternalError, std::move(text)}; }

  // InternalError with the text of an internal error raised at `where`.
  static VeskEncodeError internal(std::string_view message,
                                  error::SourceLocation where = error::SourceLocation::current());
  static VeskEncodeError from(const VeskError& error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty for the kinds without text
  std::string message() const;
  std::string debug(bool pretty = false) const;

 private:
  VeskEncodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using VeskResult = std::expected<T, VeskError>;

namespace error {

// "<message> at <file>:<line>:<column>", followed by "\nBacktrace:\n" and the
// stack of the caller when backtrace capture is switched on.
std::string format_internal_error_message(std::string_view message,
                                          SourceLocation where = SourceLocation::current());

// Backtrace capture of internal errors; off unless switched on.
void set_backtrace_capture(bool on);
bool backtrace_capture();

}  // namespace error

}  // namespace vesk_common

template <>
struct std::is_error_code_enum<vesk_common::VeskError::Kind> : std::true_type {};
namespace vesk_common {
inline std::error_code make_error_code(VeskError::Kind k) {
  return {static_cast<int>(k) + 1, vesk_error_category()};
}
}  // namespace vesk_common

template <>
struct fmt::formatter<vesk_common::VeskError> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::VeskError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_common::VeskTreeError> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::VeskTreeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_common::VeskEncodeError> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::VeskEncodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
