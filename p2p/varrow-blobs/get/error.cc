/*
 * Builds the error values of a blob fetch and sorts lower-level failures into them. Each step of
 * the getter has its own error category with a table of fixed texts, and the make overloads pair a
 * code with a source, a tree node or a chunk number. Decoder failures pass through from_bao to
 * become step errors; from_step then looks at a step error's category to choose the GetError that
 * wraps it. Calling an overload that checks its variant with the wrong one aborts the process.
 */
#include "varrow-blobs/get/error.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "varrow-blobs/bao/error.h"
#include "varrow-blobs/util/error_category.h"

namespace varrow_blobs::get {

namespace {

using util::TableCategory;

support::Error plain(std::error_code code, support::Error source) {
  return std::move(support::Error(code).caused_by(std::move(source)));
}

// For mistakes in the calling code, not for failures at run time. Being noreturn, it lets the
// switch defaults below and the last branch of from_step end without giving a value.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "get error: %s\n", what);
  std::abort();
}

// The texts in these tables follow the order of the enumerators, which start at 1:
// DecodeError::Read is 6 and its text is the sixth, "read". Adding or moving an enumerator means
// changing its table in step.
constexpr std::array<std::string_view, 1> kInitial = {"open"};
constexpr std::array<std::string_view, 3> kConnected = {"record", "request too big", "write"};
constexpr std::array<std::string_view, 2> kHeader = {"not found", "io"};
constexpr std::array<std::string_view, 7> kDecode = {"not found",  "parent not found",     "chunk not found",
                                                     "parent hash mismatch", "leaf hash mismatch", "read", "io"};
constexpr std::array<std::string_view, 1> kClosing = {"AtClosingNextError::Read"};
// The first six belong to transparent variants, which print as their source, so these names do not
// appear in the printed error. The last two are printed in front of the source.
constexpr std::array<std::string_view, 8> kGet = {"GetError::InitialNext", "GetError::ConnectedNext",
                                                  "GetError::AtBlobHeaderNext", "GetError::Decode",
                                                  "GetError::ChannelSend", "GetError::AtClosingNext",
                                                  "local failure", "bad request"};

}  // namespace

namespace fsm {

// The static gives one object for the whole process. That matters because error codes compare
// categories by address, and from_step does the same.
const std::error_category& initial_next_category() {
  static const TableCategory c("InitialNextError", kInitial);
  return c;
}
const std::error_category& connected_next_category() {
  static const TableCategory c("ConnectedNextError", kConnected);
  return c;
}
const std::error_category& at_blob_header_next_category() {
  static const TableCategory c("AtBlobHeaderNextError", kHeader);
  return c;
}
const std::error_category& decode_category() {
  static const TableCategory c("DecodeError", kDecode);
  return c;
}
const std::error_category& at_closing_next_category() {
  static const TableCategory c("AtClosingNextError", kClosing);
  return c;
}

support::Error make(InitialNextError e, support::Error source) { return plain(e, std::move(source)); }

// RequestTooBig is found by comparing sizes, so it alone has no underlying failure to carry.
support::Error make(ConnectedNextError e) {
  if (e != ConnectedNextError::RequestTooBig) misuse("this ConnectedNextError carries a source");
  return support::Error(e);
}
support::Error make(ConnectedNextError e, support::Error source) { return plain(e, std::move(source)); }

support::Error make(AtBlobHeaderNextError e) {
  if (e != AtBlobHeaderNextError::NotFound) misuse("this AtBlobHeaderNextError carries a source");
  return support::Error(e);
}
support::Error make(AtBlobHeaderNextError e, support::Error source) { return plain(e, std::move(source)); }

support::Error make(DecodeError e) {
  if (e != DecodeError::ChunkNotFound) misuse("this DecodeError carries a field");
  return support::Error(e);
}
// The formatted text replaces the table's fixed one so that the node is shown. Mismatch texts have
// a colon before the value and not-found texts do not.
support::Error make(DecodeError e, bao::TreeNode node) {
  switch (e) {
    case DecodeError::ParentNotFound: return support::Error(e, fmt::format("parent not found {}", node));
    case DecodeError::ParentHashMismatch: return support::Error(e, fmt::format("parent hash mismatch: {}", node));
    default: misuse("this DecodeError does not name a node");
  }
}
// For example, LeafHashMismatch with chunk 0 reads "leaf hash mismatch: 0".
support::Error make(DecodeError e, std::uint64_t chunk) {
  switch (e) {
    case DecodeError::LeafNotFound: return support::Error(e, fmt::format("chunk not found {}", chunk));
    case DecodeError::LeafHashMismatch: return support::Error(e, fmt::format("leaf hash mismatch: {}", chunk));
    default: misuse("this DecodeError does not name a chunk");
  }
}
support::Error make(DecodeError e, support::Error source) { return plain(e, std::move(source)); }

support::Error make(AtClosingNextError e, support::Error source) {
  return support::Error::transparent(e, std::move(source));
}

support::Error from_bao(support::Error e) {
  if (&e.code().category() == &bao::decode_category()) {
    // The decoder's texts already are this type's texts, node and chunk included.
    DecodeError kind = DecodeError::Read;
    // A decoder value outside these four cases would keep the initial Read.
    switch (static_cast<bao::DecodeError>(e.code().value())) {
      case bao::DecodeError::ParentNotFound: kind = DecodeError::ParentNotFound; break;
      case bao::DecodeError::LeafNotFound: kind = DecodeError::LeafNotFound; break;
      case bao::DecodeError::ParentHashMismatch: kind = DecodeError::ParentHashMismatch; break;
      case bao::DecodeError::LeafHashMismatch: kind = DecodeError::LeafHashMismatch; break;
    }
    // The message is carried over whole and no cause is attached, since a cause would print the
    // same text twice.
    return support::Error(kind, e.message());
  }
  // A failure from another category, such as the stream's own, keeps its full chain as the cause
  // of Read.
  return make(DecodeError::Read, std::move(e));
}

}  // namespace fsm

namespace error {

const std::error_category& get_error_category() {
  static const TableCategory c("GetError", kGet);
  return c;
}

// LocalFailure over a source "x" prints "local failure: x"; ChannelSend over the same source
// prints just "x".
support::Error make(GetError e, support::Error source) {
  if (e == GetError::LocalFailure || e == GetError::BadRequest) return plain(e, std::move(source));
  return support::Error::transparent(e, std::move(source));
}

// Only the five step categories are accepted. A raw stream or decoder error aborts here, so it
// must first go through make or from_bao. ChannelSend, LocalFailure and BadRequest belong to no
// step and are built with make instead.
support::Error from_step(support::Error step) {
  const std::error_category& c = step.code().category();
  GetError kind;
  if (&c == &fsm::initial_next_category()) {
    kind = GetError::InitialNext;
  } else if (&c == &fsm::connected_next_category()) {
    kind = GetError::ConnectedNext;
  } else if (&c == &fsm::at_blob_header_next_category()) {
    kind = GetError::AtBlobHeaderNext;
  } else if (&c == &fsm::decode_category()) {
    kind = GetError::Decode;
  } else if (&c == &fsm::at_closing_next_category()) {
    kind = GetError::AtClosingNext;
  } else {
    misuse("from_step needs a getter step error");
  }
  return support::Error::transparent(kind, std::move(step));
}

}  // namespace error

}  // namespace varrow_blobs::get
