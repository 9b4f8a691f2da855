// The home door's own state, built once from home.json: the checkout root
// its folders are relative to, the configuration, its local name (the
// computer code in lower case and ".local"), its names and addresses, and
// the visitor pairing with its pass key. The door's servers (TCP and the
// peer streams) live with the node; this is what they share.
//
// Thread-safety: every field is set at construction and never replaced;
// `names`, `pairing` and `listings` guard their own changing parts, so one Home is
// shared by reference count between any number of connections.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "home/config.h"
#include "home/names.h"
#include "home/page.h"
#include "home/pair.h"
#include "support/error.h"

namespace qiv_home::door {

class Home {
 public:
  // Errors: "{path}: {system error}" when the file cannot be read or made
  // canonical, or the configuration's own message.
  [[nodiscard]] static support::Result<std::shared_ptr<Home>> load(const std::filesystem::path& path);
  [[nodiscard]] static support::Result<std::shared_ptr<Home>> create(const std::filesystem::path& root,
                                                                     config::Config config);
  // `sources` decides the computer's own name and addresses (tests).
  [[nodiscard]] static support::Result<std::shared_ptr<Home>> for_computer(
      const std::filesystem::path& root, config::Config config, std::string computer_code,
      names::Names::Sources sources = {});

  const std::filesystem::path root;
  const config::Config config;
  const std::string local;
  const std::string computer_code;
  names::Names names;
  pair::Pairing pairing;
  page::Listings listings;

  Home(std::filesystem::path root, config::Config config, std::string computer_code,
       names::Names::Sources sources);
};

// The names the configuration gives the door: "names", then
// "public_names", then every route's "host", as written.
std::vector<std::string> given(const config::Config& config);

}  // namespace qiv_home::door
