/*
 * Builds the one Home that the door's connections share, in three stages that may each be entered
 * directly. Reading a configuration file leads to making a Home for a checkout root, which derives
 * the computer code and then leads to making one for a given code. A fault at any stage returns an
 * error before a Home exists. The root is made canonical again at each entry, so a caller may pass
 * a linked or relative one.
 */
#include "home/door.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "support/error.h"
#include "support/utf8.h"

namespace qiv_home::door {

namespace {

support::Error at(const std::filesystem::path& path, const std::error_code& ec) {
  return support::Error(fmt::format("{}: {}", path.string(), support::Error::from_errno(ec.value()).message()));
}

// The local name leads; duplicates may stay, since Names keeps its names in a set.
std::vector<std::string> name_list(const std::string& local, const config::Config& config) {
  std::vector<std::string> out{local};
  // given returns a fresh vector, so moving out of it leaves the configuration untouched.
  for (auto& name : given(config)) out.push_back(std::move(name));
  return out;
}

std::string lower_local(std::string code) {
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return code + ".local";
}

}  // namespace

// Members are initialised in the order the class declares them: local copies from code before
// computer_code moves it away, and names reads the finished local and config members, not the
// emptied parameters.
Home::Home(std::filesystem::path root_in, config::Config config_in, std::string code,
           names::Names::Sources sources)
    : root(std::move(root_in)),
      config(std::move(config_in)),
      local(lower_local(code)),
      computer_code(std::move(code)),
      names(name_list(local, config), std::move(sources)) {}

std::vector<std::string> given(const config::Config& config) {
  std::vector<std::string> out(config.names.begin(), config.names.end());
  out.insert(out.end(), config.public_names.begin(), config.public_names.end());
  for (const auto& route : config.routes)
    if (route.host) out.push_back(*route.host);
  return out;
}

support::Result<std::shared_ptr<Home>> Home::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::fail(at(path, std::error_code(errno, std::generic_category())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed stream read carries no code of its own, so it is reported as an input/output error.
  if (in.bad()) return support::fail(at(path, std::error_code(EIO, std::generic_category())));
  if (!support::is_utf8(text))
    return support::fail(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  std::error_code ec;
  // Links are resolved first, so the checkout is sought from where the real file lies.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return support::fail(at(path, ec));
  auto root = config::checkout_of(canonical);
  QIV_TRY(auto config, config::Config::parse(text));
  return create(root, std::move(config));
}

support::Result<std::shared_ptr<Home>> Home::create(const std::filesystem::path& root, config::Config config) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return support::fail(at(root, ec));
  std::string code = config::computer(canonical);
  return for_computer(canonical, std::move(config), std::move(code));
}

support::Result<std::shared_ptr<Home>> Home::for_computer(const std::filesystem::path& root, config::Config config,
                                                         std::string computer_code,
                                                         names::Names::Sources sources) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return support::fail(at(root, ec));
  return std::make_shared<Home>(std::move(canonical), std::move(config), std::move(computer_code),
                                std::move(sources));
}

}  // namespace qiv_home::door
