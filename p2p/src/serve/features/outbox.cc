#include "serve/features/outbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/devices.h"
#include "base/failed.h"
#include "base/stamp.h"
#include "base/store.h"
#include "base/unique.h"
#include "serve/features/send.h"
#include "support/async/pause.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The entries of a folder in listing order, each with whether it is (by
// what a link points to) a folder or a regular file; empty when the folder
// does not list. Entries that cannot be examined are left out.
struct Entry {
  fs::path path;
  std::string name;  // non-UTF-8 bytes replaced
  bool folder = false;
  bool file = false;
};

std::vector<Entry> list(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    Entry entry;
    entry.path = it->path();
    entry.name = support::utf8_lossy(entry.path.filename().native());
    if (entry.name.starts_with('.')) continue;
    std::error_code status_ec;
    auto status = fs::status(entry.path, status_ec);
    if (status_ec) continue;
    entry.folder = fs::is_directory(status);
    entry.file = fs::is_regular_file(status);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A file changed within this long may still be being written: it waits.
constexpr auto kQuiet = std::chrono::seconds(5);
// How often a device's outbox is looked at while the device is online.
constexpr auto kLook = std::chrono::seconds(1);

// Sends failed the same way this many times in a row set the file aside.
constexpr unsigned kSameFailures = 3;
// The folder of a device's outbox where such files go, with why.txt.
constexpr std::string_view kSetAside = "not sent";

// Whether a failure would likely go on the same way: not one of a device
// away, a node stopping, a cancelled send or a receiver whose disk is full
// (room may be made).
bool lasting(support::FailKind kind) {
  return kind == support::FailKind::Refused || kind == support::FailKind::Other;
}

// How many times in a row `path` has now failed as `why` (0 for a failure
// that doesn't count); a success forgets it.
Task<unsigned> count_failure(Service& node, const fs::path& path, const support::Error* why) {
  auto guard = co_await node.sending_lock.lock();
  if (!guard) co_return 0;
  if (!why || !lasting(qiv_p2p_base::failed::kind_of(*why))) {
    node.outbox_failures.erase(path);
    co_return 0;
  }
  auto& [text, times] = node.outbox_failures[path];
  const std::string now = why->to_string();
  times = text == now ? times + 1 : 1;
  text = now;
  const unsigned in_a_row = times;
  if (in_a_row >= kSameFailures) node.outbox_failures.erase(path);
  co_return in_a_row;
}

support::Status append_line(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = support::Error::from_errno(errno);
      ::close(fd);
      return support::fail(std::move(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto flushed = qiv_p2p_base::store::flush_file(fd);
  ::close(fd);
  return flushed;
}

// Moves the file into the device folder's "not sent" folder, under a free
// name, and appends its name and why to "not sent/why.txt"; the path it
// went to.
support::Result<fs::path> set_aside(const fs::path& file, const std::string& why) {
  const fs::path folder = file.parent_path() / kSetAside;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return support::fail(support::Error(ec));
  QIV_TRY(auto moved, qiv_p2p_base::unique::move_to_free_name(file, folder,
                                                              file.filename().native()));
  const std::string line = fmt::format("{}: {}\n", support::debug_quoted(moved.filename().native()), why);
  QIV_TRY_VOID(append_line(folder / "why.txt", line));
  QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(folder));
  QIV_TRY_VOID(qiv_p2p_base::store::flush_folder(file.parent_path()));
  return moved;
}

json outbox_event(const std::string& to, const std::string& file, std::string_view state) {
  return {{"ev", "outbox"}, {"file", file}, {"state", state}, {"to", to}};
}

// Adds the path to the set of files being sent; false when some flush is
// sending it already.
Task<bool> claim(Service& node, const fs::path& path) {
  auto guard = co_await node.sending_lock.lock();
  if (!guard) co_return false;
  co_return node.sending.insert(path).second;
}

Task<void> release(Service& node, const fs::path& path) {
  auto guard = co_await node.sending_lock.lock();
  if (!guard) co_return;
  node.sending.erase(path);
}

// Whether a file is changing now: its modification time within kQuiet of
// the clock, either side (a writer's times are the clock's own, so a time
// far ahead was set by hand and doesn't count).
bool changing(const FileStamp& stamp) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto mtime = std::chrono::seconds(stamp.mtime_sec) + std::chrono::nanoseconds(stamp.mtime_nsec);
  const auto gap = now > mtime ? now - mtime : mtime - now;
  return gap < kQuiet;
}

// Sends one file. A file changed within kQuiet is left for a later pass;
// a file is removed only when it is still, by its stamp, what was hashed and
// sent. Whether the file wants another pass once the outbox is quiet (it
// was changing, or it changed while it was sent).
Task<bool> deliver(std::shared_ptr<Service> node, const qiv_p2p_base::store::Device& device,
                   const Entry& file) {
  bool mine = co_await claim(*node, file.path);
  if (!mine) co_return false;
  // Looked at again once claimed: a flush that delivered it meanwhile has
  // removed it.
  auto before = co_await node->blocking(stamp_of, file.path.string());
  std::error_code status_ec;
  if (!before || !fs::is_regular_file(fs::status(file.path, status_ec))) {
    co_await release(*node, file.path);
    co_return false;
  }
  if (changing(*before)) {
    co_await release(*node, file.path);
    co_return true;
  }
  node->broadcast_event(outbox_event(device.name, file.name, "sending"));

  support::Result<FileStamp> sent = support::fail("");
  const std::string& raw = file.path.native();
  if (!support::is_utf8(raw)) {
    // The send request carries text; such a file stays where it is.
    sent = support::fail("its path isn't valid text");
  } else {
    EventWriter discard = [](const json&) -> Task<support::Status> { co_return support::Status{}; };
    json request = {{"to", device.id}, {"path", raw}};
    sent = co_await send(node, request, std::move(discard));
  }
  auto after = co_await node->blocking(stamp_of, file.path.string());
  // Sent or not, a file that changed meanwhile goes again as it is now: its
  // failure says nothing about the next try.
  const bool changed = !after || *after != (sent ? *sent : *before);
  const unsigned times =
      co_await count_failure(*node, file.path, sent || changed ? nullptr : &sent.error());
  if (sent && !changed) {
    std::error_code ignored;
    fs::remove(file.path, ignored);
    node->broadcast_event(outbox_event(device.name, file.name, "sent"));
  } else if (sent) {
    json again = outbox_event(device.name, file.name, "changed");
    again["why"] = "it changed while it was sent; it goes again once it is quiet";
    node->broadcast_event(std::move(again));
  } else {
    json failed = outbox_event(device.name, file.name, "failed");
    failed["why"] = sent.error().to_string();
    failed["kind"] = std::string(support::to_string(qiv_p2p_base::failed::kind_of(sent.error())));
    node->broadcast_event(std::move(failed));
  }
  if (times >= kSameFailures) {
    const std::string why = sent.error().to_string();
    auto moved = co_await node->blocking(set_aside, file.path, why);
    if (moved) {
      support::log::print_err("{} outbox: {} failed {} times the same way and was set aside in {}: {}\n",
                 qiv_p2p_base::stamp::stamp(), support::debug_quoted(file.name), times,
                 support::debug_quoted(moved->parent_path().string()), why);
      json aside_event = outbox_event(device.name, file.name, "set aside");
      aside_event["why"] = why;
      aside_event["path"] = support::utf8_lossy(moved->native());
      node->broadcast_event(std::move(aside_event));
    } else {
      support::log::print_err("{} outbox: {} couldn't be set aside: {}\n", qiv_p2p_base::stamp::stamp(),
                 support::debug_quoted(file.name), moved.error().to_string());
    }
  }
  co_await release(*node, file.path);
  co_return changed;
}

// The device folders of the outbox for `device_id` (every device when
// none), each with its device; a folder that names no device is logged
// when `tell` is set.
std::vector<std::pair<Entry, qiv_p2p_base::store::Device>> device_folders(
    const fs::path& outbox, const std::optional<std::string>& device_id, bool tell) {
  std::vector<std::pair<Entry, qiv_p2p_base::store::Device>> out;
  for (auto& entry : list(outbox)) {
    if (!entry.folder) continue;
    // A name two devices share names neither: the files wait.
    auto device = qiv_p2p_base::store::find(entry.name).value_or(std::nullopt);
    if (!device) {
      if (tell) {
        support::log::print_err("{} outbox: no device {}; its files stay\n", qiv_p2p_base::stamp::stamp(),
                   support::debug_quoted(entry.name));
      }
      continue;
    }
    if (device_id && device->id != *device_id) continue;
    out.emplace_back(std::move(entry), std::move(*device));
  }
  return out;
}

// One pass; whether some file wants another once the outbox is quiet.
Task<bool> flush_pass(std::shared_ptr<Service> node, std::optional<std::string> device_id) {
  auto outbox = qiv_p2p_base::store::outbox();
  if (!outbox) co_return false;
  auto folders = co_await node->blocking(device_folders, *outbox, device_id, true);
  bool again = false;
  for (const auto& [entry, device] : folders) {
    auto files = co_await node->blocking(list, entry.path);
    for (const auto& file : files) {
      if (file.file && co_await deliver(node, device, file)) again = true;
    }
  }
  co_return again;
}

// What the waiting files of a device are now: each one's path and stamp,
// in order, and whether any of them is changing.
struct Waiting {
  std::vector<std::pair<fs::path, FileStamp>> files;
  bool changing = false;
  bool operator==(const Waiting& other) const { return files == other.files; }
};

Waiting waiting_for(const fs::path& outbox, const std::string& device_id) {
  Waiting waiting;
  for (const auto& [folder, device] : device_folders(outbox, device_id, false)) {
    for (const auto& file : list(folder.path)) {
      if (!file.file) continue;
      auto stamp = stamp_of(file.path.string());
      if (!stamp) continue;
      waiting.changing = waiting.changing || changing(*stamp);
      waiting.files.emplace_back(file.path, *stamp);
    }
  }
  std::sort(waiting.files.begin(), waiting.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return waiting;
}

}  // namespace

Task<void> flush_outbox(std::shared_ptr<Service> node, std::optional<std::string> device_id) {
  co_await flush_pass(std::move(node), std::move(device_id));
}

Task<void> keep_outbox(std::shared_ptr<Service> node, varrow::endpoint::Connection link,
                       std::string device_id) {
  bool again = co_await flush_pass(node, device_id);
  auto outbox = qiv_p2p_base::store::outbox();
  if (!outbox) co_return;
  Waiting seen = co_await node->blocking(waiting_for, *outbox, device_id);
  while (true) {
    co_await support::async::pause(kLook);
    if (link.close_reason() || node->endpoint.is_closed()) co_return;
    Waiting now = co_await node->blocking(waiting_for, *outbox, device_id);
    if (now.files.empty() || now.changing || (now == seen && !again)) {
      if (now.files.empty()) again = false;
      continue;
    }
    again = co_await flush_pass(node, device_id);
    seen = co_await node->blocking(waiting_for, *outbox, device_id);
  }
}

}  // namespace qiv_p2p::serve
