#include "p2p-versions/keep_saving.h"

#include <memory>
#include <mutex>

#include "base/store.h"
#include "p2p-versions/act.h"
#include "p2p-versions/signals.h"
#include "versions/keep_saving.h"

namespace qiv_p2p_versions {

void keep_saving() {
  static std::once_flag once;
  std::call_once(once, [] {
    qiv_versions::KeepHooks hooks;
    hooks.busy = &busy();
    hooks.author = qiv_p2p_base::store::my_name();
    hooks.tell = [](const qiv_versions::Folder& folder) { tell(folder); };
    // Lives as long as the process: the loop has no end of its own.
    static auto* keeper = new qiv_versions::Keeper(
        store(), qiv_versions::KeepSettings::from_environment(), std::move(hooks));
    on_kept_changed([] { keeper->kept_changed(); });
    keeper->start();
  });
}

std::vector<std::string> roots() {
  return qiv_versions::roots(store(), busy());
}

}  // namespace qiv_p2p_versions
