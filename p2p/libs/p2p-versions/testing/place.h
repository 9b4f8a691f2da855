// Test helper: a fresh temporary home folder (HOME) with the node's data
// folder beside it (QIV_P2P_HOME) and this device named "here", for the
// versions command and the exchange's store steps in the test's own
// process. libgit2 and the git program see no configuration of the
// machine's.
#pragma once

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/env_guard.h"
#include "p2p-versions/act.h"
#include "versions/testing/fixture.h"

namespace qiv_p2p_versions::testing {

class Place : public ::testing::Test {
 public:
  void SetUp() override {
    qiv_versions::testing::start_libgit2_without_config();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qiv-p2p-versions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = std::filesystem::canonical(tmpl);
    home = root / "home";
    data = root / "data";
    std::filesystem::create_directories(home);
    env.set("HOME", home.string());
    env.unset("USERPROFILE");
    env.set("QIV_P2P_HOME", data.string());
    env.set("QIV_P2P_NAME", "here");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    git_libgit2_shutdown();
  }

  // Writes a file below the home folder, making its folders.
  void put(const std::string& rel, const std::string& bytes) const {
    auto p = home / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(home / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // `act`'s answer, failing the test on an error.
  nlohmann::json ok(const nlohmann::json& request) const {
    auto answer = act(request);
    EXPECT_TRUE(answer) << request.dump() << ": " << answer.error().to_string();
    return answer ? *answer : nlohmann::json();
  }
  // `act`'s error text, failing the test on an answer.
  std::string error(const nlohmann::json& request) const {
    auto answer = act(request);
    EXPECT_FALSE(answer) << request.dump() << " answered " << answer->dump();
    return answer ? std::string() : answer.error().to_string();
  }

  // Exit status of `git fsck --strict` on the kept folder's repository (its
  // output in `out`).
  static int fsck(const qiv_versions::Folder& folder, std::string* out = nullptr) {
    int status = 0;
    std::string text = qiv_versions::testing::Fixture::git(folder, "fsck --strict", &status);
    if (out) *out = text;
    return status;
  }

  std::filesystem::path root, home, data;
  qiv_p2p_base::testing::EnvGuard env;
};

}  // namespace qiv_p2p_versions::testing
