// Test helper: notes in a fresh folder of the test's own, with the sync
// queue the store tells, and the edits a page would make (the whole text
// replaced through the text's smallest edit, committed and saved here).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/container_handlers.h"

namespace qiv_p2p_notes::testing {

// The whole text made `text`; the change saved and told.
inline support::Status set_text(Notes& notes, const std::string& id, const std::string& text) {
  QIV_TRY(VeskDoc doc, notes.doc(id, false));
  if (auto failed = vesk_internal::try_get_text(doc, "text")->update(text, {}))
    return support::fail(failed->debug());
  doc.commit_then_renew();
  return notes.changed_here(id, doc);
}

// The note's text, or "" when it does not load.
inline std::string text_of(Notes& notes, const std::string& id) {
  auto doc = notes.doc(id, false);
  return doc ? vesk_internal::try_get_text(*doc, "text")->to_string() : std::string();
}

class NotesFixture : public ::testing::Test {
 protected:
  NotesFixture() {
    char tmpl[] = "/tmp/qiv-notes-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    auto [sender, receiver] = support::async::channel<std::string>(std::numeric_limits<std::size_t>::max());
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~NotesFixture() override {
    notes_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path folder() const { return root_ / "notes"; }
  std::filesystem::path other_folder() const { return root_ / "other"; }
  support::async::Sender<std::string> sync_sender() const { return *sender_; }

  // The store of the test's folder, made on first use.
  Notes& store(Notes::Now now = [] { return Clock::now(); }) {
    if (!notes_) notes_ = std::make_unique<Notes>(folder(), *sender_, std::move(now));
    return *notes_;
  }

  // The ids told to the sync queue since the last call.
  std::vector<std::string> take_synced() {
    std::vector<std::string> out;
    while (auto id = receiver_->try_recv()) out.push_back(std::move(*id));
    return out;
  }

 private:
  std::filesystem::path root_;
  std::optional<support::async::Sender<std::string>> sender_;
  std::optional<support::async::Receiver<std::string>> receiver_;
  std::unique_ptr<Notes> notes_;
};

}  // namespace qiv_p2p_notes::testing
