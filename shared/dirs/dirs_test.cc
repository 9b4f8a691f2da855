/*
 * Checks the folder fallbacks by setting HOME, USERPROFILE and XDG_DATA_HOME and comparing the
 * resulting paths. The EnvVar guards change the whole process, so these tests must not run beside
 * threads that read or change the environment.
 */
#include "dirs/dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears an environment variable for one test and restores it after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned; an empty optional means the variable was unset.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Dirs, EmptyHomeFallsBackToWorkingFolder) {
  EnvVar h("HOME", ""), u("USERPROFILE", nullptr), x("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(qiv_dirs::home(), ".");
  EXPECT_EQ(qiv_dirs::qiv(), "./.local/share/Brannoc");
}

TEST(Dirs, HomeThenUserProfile) {
  EnvVar x("XDG_DATA_HOME", "");
  {
    // The inner block ends first, so these guards restore both variables before the next pair
    // saves and sets them.
    EnvVar h("HOME", nullptr), u("USERPROFILE", "/win/user");
    EXPECT_EQ(qiv_dirs::home(), "/win/user");
    EXPECT_EQ(qiv_dirs::data(), "/win/user/.local/share");
  }
  EnvVar h("HOME", "/home/ann"), u("USERPROFILE", "/win/user");
  EXPECT_EQ(qiv_dirs::home(), "/home/ann");
  EXPECT_EQ(qiv_dirs::qiv(), "/home/ann/.local/share/Brannoc");
}

TEST(Dirs, XdgDataHomeWinsAndRelativeStaysRelative) {
  EnvVar h("HOME", "/home/ann");
  {
    EnvVar x("XDG_DATA_HOME", "/tmp/x");
    EXPECT_EQ(qiv_dirs::qiv(), "/tmp/x/Brannoc");
  }
  EnvVar x("XDG_DATA_HOME", "rel/data");
  EXPECT_EQ(qiv_dirs::qiv(), "rel/data/Brannoc");
}

TEST(Dirs, NonUtf8BytesKept) {
  EnvVar x("XDG_DATA_HOME", "/tmp/\xff\xfe");
  EXPECT_EQ(qiv_dirs::qiv().native(), std::string("/tmp/\xff\xfe/Brannoc"));
}

}  // namespace
