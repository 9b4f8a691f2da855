#include "launcher/exe_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace paloven {
namespace {

TEST(WithoutDotFolders, DropsOnlyDotFolders) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/A/./B", "/A/B"},
      {"/A/././B/./C", "/A/B/C"},
      {"./A/B", "A/B"},
      {"/A/B", "/A/B"},
      // Dots that belong to a name stay, and so does a parent folder.
      {"/opt/app./paloven", "/opt/app./paloven"},
      {"/A/../B", "/A/../B"},
      {"/A/.hidden/B", "/A/.hidden/B"},
      {"/A/.", "/A/."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_dot_folders(c.in), c.out) << c.in;
}

TEST(ExecutablePath, IsTheRunningProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace paloven
