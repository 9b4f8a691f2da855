// FILES: the node's one shared-files object, set once when the node has
// opened its blob store and never replaced; empty until then, and for the
// whole run when the store could not be opened. Any thread.
#pragma once

#include <memory>

#include "files/files.h"

namespace qiv_p2p_files {

class Global {
 public:
  // The object, or null while none is set.
  std::shared_ptr<Files> get() const;
  // Sets it when none is set yet; false (and nothing changes) otherwise.
  bool set(std::shared_ptr<Files> files);
};

// Lives until the process ends; its object is never destroyed, so that no
// store thread is stopped while the process exits.
extern Global FILES;

}  // namespace qiv_p2p_files
