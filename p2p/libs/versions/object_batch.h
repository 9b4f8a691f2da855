// Internal to the versions library: the objects of one save, written first
// and made durable together. Each object goes to a temporary file in its
// fan-out folder; `flush` flushes all of them at once (their flushes run
// side by side, so the file system can join them in one journal commit),
// moves each to its place and flushes each folder it entered once. Every
// object of a save is on the disk before the reference that names it moves,
// as with one flush per object, at a fraction of the waits.
#pragma once

#include <git2.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace qiv_versions::git {

class ObjectBatch {
 public:
  explicit ObjectBatch(git_repository* repo);
  ObjectBatch(const ObjectBatch&) = delete;
  ObjectBatch& operator=(const ObjectBatch&) = delete;
  // Temporary files not yet moved in are removed: nothing names them.
  ~ObjectBatch();

  // The object's id; its bytes wait for `flush` unless the store holds it
  // whole already (a broken copy in the store is replaced at the flush).
  support::Result<git_oid> write(git_odb* odb, git_object_t kind, std::string_view bytes);
  // Makes every object written so far durable and visible in the store.
  support::Status flush();

 private:
  struct Pending {
    std::filesystem::path temp, place;
  };
  git_repository* repo_;
  std::vector<Pending> pending_;
  std::set<std::string> ids_;  // hex ids pending, so one object is written once
  std::set<std::filesystem::path> new_fan_outs_;
};

}  // namespace qiv_versions::git
