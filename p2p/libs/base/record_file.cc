/*
 * Keeps a record as a main file and a ".good" twin, and decides which of the two counts when one
 * fails the caller's check. Reading falls back to the twin, while starting a change refuses as
 * soon as the first file found is damaged. Writing renews the main file first and the twin second,
 * so a failure in between leaves one whole copy. The repair at start moves damaged files aside
 * before it writes anything in their place.
 */
#include "base/record_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/records_io.h"
#include "base/store.h"
#include "base/unique.h"

namespace qiv_p2p_base::record_file {

namespace {

namespace fs = std::filesystem;

// Anything at the path, also what this user may not look at.
bool there(const fs::path& path) {
  // lstat doesn't follow links, so a dangling link counts as there. Only ENOENT means missing: a
  // refusal such as EACCES also counts as there, so the file isn't taken for a fresh start.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The bytes when they read as the record; the reason when not.
support::Result<std::string> checked(const fs::path& path, const Check& check) {
  auto bytes = records::read_whole(path);
  if (!bytes) return support::fail(records::read_error(bytes.error()));
  // Tested before the check, so that a check which accepts empty text can't let an empty file
  // through.
  if (bytes->empty()) return support::fail("it is empty");
  QIV_TRY_VOID(check(*bytes));
  return std::move(*bytes);
}

support::Result<fs::path> set_aside(const fs::path& path) {
  return unique::move_to_free_name(path, path.parent_path(), path.filename().string() + ".damaged");
}

// "{path} didn't read ({why}): set aside as {name}", or why it stayed.
std::string told_aside(const fs::path& path, const support::Error& why, bool& moved) {
  auto aside = set_aside(path);
  // Tells mend whether the path is now free; the text alone can't be acted on.
  moved = aside.has_value();
  if (!aside)
    return fmt::format("{} doesn't read ({}) and can't be set aside ({}): nothing is written over it",
                       path.string(), why.to_string(), aside.error().to_string());
  return fmt::format("{} didn't read ({}): set aside as {}", path.string(), why.to_string(),
                     aside->filename().string());
}

}  // namespace

fs::path good_path(const fs::path& path) { return fs::path(path.native() + ".good"); }

support::Result<std::optional<std::string>> read(const fs::path& path, const Check& check) {
  const fs::path good = good_path(path);
  std::optional<support::Error> why;
  if (there(path)) {
    auto bytes = checked(path, check);
    if (bytes) return std::optional(std::move(*bytes));
    why = std::move(bytes.error()).context(fmt::format("{} doesn't read", path.string()));
  }
  if (there(good)) {
    auto bytes = checked(good, check);
    if (bytes) return std::optional(std::move(*bytes));
    // The main file's reason wins; the copy's is reported only when the main file is missing.
    if (!why) why = std::move(bytes.error()).context(fmt::format("{} doesn't read", good.string()));
  }
  if (why) return support::fail(std::move(*why));
  return std::optional<std::string>();
}

support::Result<std::optional<std::string>> to_change(const fs::path& path, const Check& check) {
  // The first one there decides. A damaged main file ends the loop with an error even when its
  // copy reads, because the write that follows a change would replace both.
  for (const fs::path& candidate : {path, good_path(path)}) {
    if (!there(candidate)) continue;
    auto bytes = checked(candidate, check);
    if (!bytes)
      return support::fail(std::move(bytes.error())
                               .context(fmt::format("{} doesn't read: kept as it is, nothing written over it",
                                                    candidate.string())));
    return std::optional(std::move(*bytes));
  }
  return std::optional<std::string>();
}

support::Status write(const fs::path& path, std::string_view bytes) {
  // When this write fails the good copy isn't touched and still holds the previous bytes.
  QIV_TRY_VOID(store::write_whole(path, bytes, 0600));
  return store::write_whole(good_path(path), bytes, 0600);
}

std::optional<std::string> mend(const fs::path& path, const Check& check, std::string_view without) {
  const fs::path good = good_path(path);
  std::string line;
  if (there(path)) {
    auto bytes = checked(path, check);
    if (bytes) return std::nullopt;
    bool moved = false;
    line = told_aside(path, bytes.error(), moved);
    // The damaged file still sits at the path, and putting the copy back would overwrite it, so
    // mend stops here.
    if (!moved) return line;
    line += "; ";
  } else if (!there(good)) {
    return std::nullopt;
  }
  if (!there(good)) return line + fmt::format("no good copy: {}", without);
  auto copy = checked(good, check);
  if (!copy) {
    bool moved = false;
    line += told_aside(good, copy.error(), moved);
    // With the copy moved aside too, the record starts without data, which is what `without` says.
    // If it couldn't be moved, the line already says so.
    return moved ? fmt::format("{}; {}", line, without) : line;
  }
  // Written anew instead of renamed, so the good copy stays beside the file.
  auto put = store::write_whole(path, *copy, 0600);
  if (!put)
    return line + fmt::format("its last good copy {} couldn't be put in its place ({})", good.string(),
                              put.error().to_string());
  // Nothing was set aside, so the main file was missing and only its copy was there.
  if (line.empty()) return fmt::format("{} was missing: its last good copy is put back", path.string());
  return line + "its last good copy is used";
}

}  // namespace qiv_p2p_base::record_file
