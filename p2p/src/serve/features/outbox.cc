#include "serve/features/outbox.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/devices.h"
#include "base/failed.h"
#include "base/stamp.h"
#include "base/store.h"
#include "serve/features/send.h"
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

Task<void> deliver(std::shared_ptr<Service> node, const qiv_p2p_base::store::Device& device,
                   const Entry& file) {
  bool mine = co_await claim(*node, file.path);
  if (!mine) co_return;
  // Looked at again once claimed: a flush that delivered it meanwhile has
  // removed it.
  std::error_code status_ec;
  if (!fs::is_regular_file(fs::status(file.path, status_ec))) {
    co_await release(*node, file.path);
    co_return;
  }
  node->broadcast_event(outbox_event(device.name, file.name, "sending"));

  support::Status sent;
  const std::string& raw = file.path.native();
  if (!support::is_utf8(raw)) {
    // The send request carries text; such a file stays where it is.
    sent = support::fail("its path isn't valid text");
  } else {
    EventWriter discard = [](const json&) -> Task<support::Status> { co_return support::Status{}; };
    json request = {{"to", device.id}, {"path", raw}};
    sent = co_await send(node, request, std::move(discard));
  }
  if (sent) {
    std::error_code ignored;
    fs::remove(file.path, ignored);
    node->broadcast_event(outbox_event(device.name, file.name, "sent"));
  } else {
    json failed = outbox_event(device.name, file.name, "failed");
    failed["why"] = sent.error().to_string();
    failed["kind"] = std::string(support::to_string(qiv_p2p_base::failed::kind_of(sent.error())));
    node->broadcast_event(std::move(failed));
  }
  co_await release(*node, file.path);
}

}  // namespace

Task<void> flush_outbox(std::shared_ptr<Service> node, std::optional<std::string> device_id) {
  auto outbox = qiv_p2p_base::store::outbox();
  if (!outbox) co_return;
  const fs::path folder = *outbox;
  std::function<std::vector<Entry>()> list_outbox = [folder] { return list(folder); };
  auto folders = co_await node->blocking(std::move(list_outbox));
  for (const auto& entry : folders) {
    if (!entry.folder) continue;
    auto device = qiv_p2p_base::store::find(entry.name);
    if (!device) {
      fmt::print(stderr, "{} outbox: no device {}; its files stay\n", qiv_p2p_base::stamp::stamp(),
                 support::debug_quoted(entry.name));
      continue;
    }
    if (device_id && device->id != *device_id) continue;
    std::function<std::vector<Entry>()> list_device = [path = entry.path] { return list(path); };
    auto files = co_await node->blocking(std::move(list_device));
    for (const auto& file : files) {
      if (file.file) co_await deliver(node, *device, file);
    }
  }
}

}  // namespace qiv_p2p::serve
