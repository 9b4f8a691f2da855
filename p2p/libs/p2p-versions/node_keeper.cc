/*
 * Builds the process's one keeping loop from hooks that reach the store lock, the change signals
 * and, when notes are open, their automatic versions; both wake-ups are registered before the loop
 * starts.
 */
#include "p2p-versions/node_keeper.h"

#include <memory>
#include <mutex>

#include "base/store.h"
#include "notes/notes.h"
#include "p2p-versions/act.h"
#include "p2p-versions/signals.h"
#include "versions/keeper.h"

namespace qiv_p2p_versions {

void keep_saving() {
  static std::once_flag once;
  std::call_once(once, [] {
    qiv_versions::KeepHooks hooks;
    hooks.busy = &busy();
    hooks.author = qiv_p2p_base::store::my_name();
    hooks.tell = [](const qiv_versions::Folder& folder) { tell(folder); };
    // Looked up once, inside the call_once: notes opened after the first keep_saving never reach
    // this loop.
    auto notes = qiv_p2p_notes::notes();
    if (notes) {
      hooks.next_note_due = [notes] { return notes->next_due(); };
      hooks.due_notes = [notes] { return notes->due(); };
      // The author is copied into the closure, since `hooks` is moved into the keeper below.
      hooks.save_note = [notes, author = hooks.author](const std::string& note) -> support::Status {
        QIV_TRY_VOID(notes->save_version(note, author, "Saved"));
        return {};
      };
    }
    // Lives as long as the process: the loop has no end of its own.
    static auto* keeper = new qiv_versions::Keeper(
        store(), qiv_versions::KeepSettings::from_environment(), std::move(hooks));
    on_kept_changed([] { keeper->kept_changed(); });
    if (notes) notes->on_typed([] { keeper->typed(); });
    keeper->start();
  });
}

std::vector<std::string> roots() {
  return qiv_versions::roots(store(), busy());
}

}  // namespace qiv_p2p_versions
