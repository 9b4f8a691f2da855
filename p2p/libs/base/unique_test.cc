#include "base/unique.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qiv_p2p_base::unique {
namespace {

namespace fs = std::filesystem;

TEST(Unique, FindsTheFirstFreeName) {
  std::string tmpl = (fs::temp_directory_path() / "qiv-unique-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  for (const char* taken :
       {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "notes"}) {
    std::ofstream(dir / taken) << "x";
  }
  // A link to nothing counts as free, since nothing is there to overwrite.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  struct Case {
    const char* name;
    const char* expect;
  };
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},     {"notes", "notes (1)"},
      {"free.txt", "free.txt"},         {"dangling.txt", "dangling.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique(dir, c.name), dir / c.expect) << c.name;
  std::ofstream(dir / "bad\xFF.txt") << "x";
  EXPECT_EQ(unique(dir, "bad\xFF.txt"), dir / "bad\xEF\xBF\xBD (1).txt");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv_p2p_base::unique
