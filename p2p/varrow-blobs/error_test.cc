/*
 * Pins the exact texts and codes of the errors on the fetching and the providing side. On the
 * fetching side a step's error, some of them made from bao errors by from_bao, goes through
 * from_step, which must change the code but keep the text. On the providing side, hash sequence
 * and event errors are turned into handler errors and then into the numbers given by abort_code.
 */
#include <gtest/gtest.h>

#include "support/io_error.h"
#include "varrow-blobs/bao/error.h"
#include "varrow-blobs/get/error.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/provider/error.h"

namespace varrow_blobs {
namespace {

using support::Error;
using support::IoKind;
namespace fsm = get::fsm;
using get::error::GetError;

TEST(GetErrors, TextsThroughTheFetchError) {
  struct Case {
    Error step;
    std::string want;
  };
  // Whether a cause gets a prefix depends on the code: Open gives "open: reset" and the header's
  // Read gives "io: " even with an empty cause, but Read at closing shows the cause alone. In
  // from_bao, typed bao errors keep their text, while a plain I/O error gains "read: ".
  const std::vector<Case> cases = {
      {fsm::make(fsm::AtBlobHeaderNextError::NotFound), "not found"},
      {fsm::make(fsm::ConnectedNextError::RequestTooBig), "request too big"},
      {fsm::make(fsm::InitialNextError::Open, support::io_error(IoKind::ConnectionReset, "reset")), "open: reset"},
      {fsm::make(fsm::AtBlobHeaderNextError::Read, support::io_error(IoKind::InvalidData, "")), "io: "},
      {fsm::from_bao(bao::leaf_hash_mismatch(16)), "leaf hash mismatch: 16"},
      {fsm::from_bao(bao::parent_not_found(bao::TreeNode{3})), "parent not found TreeNode(3)"},
      {fsm::make(fsm::DecodeError::LeafHashMismatch, std::uint64_t{0}), "leaf hash mismatch: 0"},
      {fsm::from_bao(support::io_error(IoKind::InvalidData, "cut")), "read: cut"},
      {fsm::make(fsm::AtClosingNextError::Read, support::io_error(IoKind::NotConnected, "gone")), "gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.step.to_string(), c.want);
    Error wrapped = get::error::from_step(c.step);
    EXPECT_EQ(wrapped.to_string(), c.want);
    // Categories are compared by address, so get_error_category has to return the same object on
    // every call.
    EXPECT_EQ(&wrapped.code().category(), &get::error::get_error_category());
  }
  EXPECT_TRUE(get::error::from_step(fsm::from_bao(bao::leaf_hash_mismatch(16))).is(GetError::Decode));
  EXPECT_TRUE(fsm::from_bao(bao::leaf_hash_mismatch(16)).is(fsm::DecodeError::LeafHashMismatch));
  // message() names the wrapper's own code, whereas to_string() on the same kind of error shows
  // the step's text.
  EXPECT_EQ(get::error::from_step(fsm::make(fsm::AtBlobHeaderNextError::NotFound)).message(),
            "GetError::AtBlobHeaderNext");

  Error local = get::error::make(GetError::LocalFailure, Error("store closed"));
  EXPECT_EQ(local.to_string(), "local failure: store closed");
  EXPECT_EQ(local.causes().front().message, "store closed");
  EXPECT_EQ(get::error::make(GetError::BadRequest, Error("invalid hash sequence")).to_string(),
            "bad request: invalid hash sequence");
}

TEST(ProviderErrors, TextsAndAbortCodes) {
  namespace ev = provider::events;
  EXPECT_EQ(provider::get_error_from_invalid_hash_seq().to_string(), "Invalid hash sequence");
  EXPECT_EQ(Error(LazyHashSeqError::InvalidHashSeq).to_string(), "invalid hash sequence");
  // The conversion replaces the lower-case text with the provider's capitalised one; a Request
  // failure, below, keeps the text of its cause.
  EXPECT_EQ(provider::push_error_from_hash_seq(Error(LazyHashSeqError::InvalidHashSeq)).to_string(),
            "Invalid hash sequence");
  Error store_failure = Error::transparent(LazyHashSeqError::Request, Error("store request failed"));
  Error push = provider::push_error_from_hash_seq(store_failure);
  EXPECT_TRUE(push.is(provider::HandlePushError::Request));
  EXPECT_EQ(push.to_string(), "store request failed");
  EXPECT_EQ(Error(provider::HandleObserveError::ObserveStreamClosed).to_string(), "observe stream closed");
  EXPECT_EQ(provider::remote_closed(support::io_error(IoKind::ConnectionReset, "stopped")).to_string(), "stopped");

  EXPECT_EQ(Error(ev::ProgressError::Permission).to_string(), "permission");
  EXPECT_EQ(Error(ev::ProgressError::Limit).to_string(), "limit");
  EXPECT_EQ(ev::internal(Error("reply dropped")).to_string(), "reply dropped");
  EXPECT_EQ(ev::abort_code(Error(ev::ProgressError::Permission)), 1u);
  // The Limit sits beneath an ExportBao wrapper, so abort_code has to look through the causes and
  // not just at the outer code.
  EXPECT_EQ(ev::abort_code(provider::wrap(provider::HandleGetError::ExportBao, Error(ev::ProgressError::Limit))), 2u);
  EXPECT_EQ(ev::abort_code(ev::internal(Error("x"))), 3u);
  // An error with no Permission or Limit in it falls back to 3, the same number as an internal
  // one.
  EXPECT_EQ(ev::abort_code(Error(provider::HandleGetError::InvalidHashSeq)), 3u);
}

}  // namespace
}  // namespace varrow_blobs
