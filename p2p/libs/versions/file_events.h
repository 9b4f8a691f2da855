// File-system events for kept folders, on Linux's inotify: watch a folder
// with its whole subtree (sub-folders made later are watched as they
// appear), stop watching it, and hear of changes through a handler.
//
// The handler runs on the watcher's own thread, with an event (its kind and
// the full paths it concerns) or an error (events were lost, or reading them
// failed: the receiver should treat every watched folder as changed). It
// must not block and must not call back into the watcher. Hidden folders
// (names beginning with ".") and symbolic links are not descended into:
// scans never keep what lies there, and a change to the hidden entry itself
// is still reported by its parent.
//
// Thread-safety: watch and unwatch may be called from any thread. Destroying
// the watcher stops its thread; the handler is not called after that.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace qiv_versions {

struct FileEvent {
  enum class Kind {
    access,  // read or opened without a change
    change,  // anything else: written, made, removed, renamed, modes
  };
  Kind kind = Kind::change;
  std::vector<std::string> paths;
};

using FileEventHandler = std::function<void(support::Result<FileEvent>)>;

class FileEvents {
 public:
  static support::Result<std::unique_ptr<FileEvents>> create(FileEventHandler handler);
  ~FileEvents();

  // Watches `folder` and every folder below it; on failure (say, the
  // system's limit of watches) nothing of this folder stays watched.
  support::Status watch(const std::filesystem::path& folder);
  // Stops watching `folder`; folders that another watched folder still
  // covers stay watched. Unknown folders are ignored.
  void unwatch(const std::filesystem::path& folder);

  struct State;

 private:
  explicit FileEvents(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qiv_versions
