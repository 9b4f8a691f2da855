// The two pages the home door draws itself, both from one template: the
// home page (the routes of home.json a visitor may see) and the listing of
// a folder route whose folder has no page of its own (its sub-folders that
// have one). Every text from the configuration, the file system or the
// request is HTML-escaped on its way in.
//
// Pure functions apart from draw_list's reads of the folder; any thread.
// Listings keeps listings between requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/config.h"

namespace qiv_home::page {

// & < > and the double quote as entities; the single quote stays.
std::string text(std::string_view raw);

// The template with the heading escaped; lead, rows and foot are HTML.
std::string fill(std::string_view heading, std::string_view lead, std::string_view rows,
                 std::string_view foot);

// `host` is the request's host value with its port (links to routes of
// another host keep that port).
std::string draw(const config::Config& config, std::string_view heading, std::string_view address,
                 std::string_view host, config::Reach standing);

std::string draw_list(std::string_view heading, const std::filesystem::path& folder);

// The status of one name a listing depended on, as a look-up gave it
// (none: the look-up failed).
struct Seen {
  std::string name;  // relative to the listed folder; "" for the folder itself
  bool follow = true;  // links followed
  std::optional<std::array<std::int64_t, 8>> status;
  bool operator==(const Seen&) const = default;
};

// The listing and what it was drawn from: the folder itself and every
// name whose change could change the page (each entry, and the links and
// manifests within them; a plain "index.html" appearing, going or being
// replaced changes its entry's own status). Nothing is recorded when the
// folder cannot be read.
std::string draw_list(std::string_view heading, const std::filesystem::path& folder, std::vector<Seen>& seen);

// The status of `name` in the folder open as `at` ("" for the folder).
Seen look(int at, std::string name, bool follow);

// Listings kept with what they were drawn from, and drawn anew once any
// of it has changed: a kept page costs one status look-up per entry
// instead of reading the folder and every entry's index and manifest.
// A page drawn from something changed within the last `settle` is not
// kept: file times are coarser than the changes that may follow a reading.
//
// Thread-safety: any number of threads at once.
class Listings {
 public:
  // `settle`: how long ago a change must be for its page to be kept.
  explicit Listings(std::chrono::nanoseconds settle = std::chrono::seconds(1)) : settle_(settle.count()) {}
  std::string draw(std::string_view heading, const std::filesystem::path& folder);

 private:
  struct Kept {
    std::vector<Seen> seen;
    std::string page;
  };
  const std::int64_t settle_;
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Kept>> kept_;
};

}  // namespace qiv_home::page
