// Test helper: a fresh data folder for one test, named by QIV_P2P_HOME while
// the helper lives and removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/testing/env_guard.h"

namespace qiv_p2p_base::testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qiv-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    env_.set("QIV_P2P_HOME", path_.string());
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  std::filesystem::path path_;
  EnvGuard env_;
};

}  // namespace qiv_p2p_base::testing
