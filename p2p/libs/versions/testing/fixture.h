// Test helper: a fresh temporary folder holding a versions store ("store")
// and a folder to keep ("f"), with small file helpers and a runner for the
// git command line against a kept folder's repository.
//
// Neither the git program nor libgit2 sees the machine's git identity or
// configuration here: a test must give the same answer on a fresh machine.
#pragma once

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "versions/versions.h"

// Asserts that a Result or Status holds a value, printing the error if not.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    auto&& qiv_ok_ = (expr);                             \
    ASSERT_TRUE(qiv_ok_) << qiv_ok_.error().to_string(); \
  } while (0)

namespace qiv_versions::testing {

// Starts libgit2 (the caller shuts it down) blind to the machine's git
// configuration: the library reads the global, XDG and system configuration
// when it opens a repository; empty search paths keep the user's out.
inline void start_libgit2_without_config() {
  git_libgit2_init();
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                    GIT_CONFIG_LEVEL_PROGRAMDATA})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
}

class Fixture : public ::testing::Test {
 public:
  void SetUp() override {
    start_libgit2_without_config();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qiv-versions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp = std::filesystem::canonical(tmpl);
    dir = tmp / "f";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    git_libgit2_shutdown();
  }

  // The start of a shell command that runs the git program with a fixed
  // identity and no configuration but the repository's own, whatever the
  // machine has (or lacks) in HOME, XDG_CONFIG_HOME or /etc/gitconfig.
  static std::string git_program() {
    return "HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
           "GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=qiv-test "
           "GIT_AUTHOR_EMAIL=qiv-test@localhost GIT_COMMITTER_NAME=qiv-test "
           "GIT_COMMITTER_EMAIL=qiv-test@localhost git";
  }

  Versions store() const { return Versions(tmp / "store"); }
  Folder kept() const {
    auto f = store().keep(dir);
    if (!f) ADD_FAILURE() << f.error().to_string();
    return std::move(*f);
  }

  void put(const std::string& rel, const std::string& bytes, int mode = 0644) const {
    auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Standard output of `git --git-dir=<repo> <args>`; the exit status goes
  // to `status`.
  static std::string git(const Folder& f, const std::string& args, int* status = nullptr) {
    return git_with(f, args, std::nullopt, status);
  }
  // The same with `input` on standard input.
  static std::string git_with(const Folder& f, const std::string& args,
                              std::optional<std::string> input, int* status = nullptr) {
    std::string cmd =
        git_program() + " --git-dir='" + (f.sub_folder() / "repo").string() + "' " + args + " 2>&1";
    if (input) {
      auto in = f.sub_folder() / "test-input";
      std::ofstream(in, std::ios::binary | std::ios::trunc) << *input;
      cmd += " < '" + in.string() + "'";
    }
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
  }

  std::filesystem::path tmp, dir;
};

// The version a save made; a failed save, or one with nothing to save,
// fails the test.
inline Version saved(const Folder& f, std::string_view who, std::string_view what) {
  auto v = f.save(who, what);
  if (!v) ADD_FAILURE() << v.error().to_string();
  if (v && !*v) ADD_FAILURE() << "no version made";
  return v && *v ? **v : Version{};
}
inline Version saved(const Folder& f, std::string_view what) {
  return saved(f, "me", what);
}

}  // namespace qiv_versions::testing
