/*
 * Checks the page key against a throwaway data folder: how it is made and written, which targets
 * ask for it, where a request may carry it, and how targets and query values are taken apart. A
 * global environment points QIV_P2P_HOME below that folder before the first test runs. The tests
 * share the folder and its "page-key" file, so a test that needs a certain state there sets it up
 * itself.
 */
#include "host/page_key.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qiv_p2p::host {
namespace {

namespace fs = std::filesystem;

// Every test of this program sees its own data folder.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("page-key-test-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    // Only the outer folder is made; "p2p" below it is left for the first key write to create.
    fs::create_directories(folder);
    ::setenv("QIV_P2P_HOME", (folder / "p2p").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(folder); }
  static inline fs::path folder;
};
// GoogleTest owns and deletes the environment; the variable exists only so that the registration
// runs before main.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DataFolder);

fs::path data() {
  return DataFolder::folder / "p2p";
}
// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(PageKey, MadeOnceAndWrittenPrivately) {
  // Sized beforehand, so each thread writes a slot of its own that never moves. Addresses are kept
  // rather than texts, to show that all callers share one object.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &page_key(); });
  for (auto& t : threads) t.join();
  const std::string& key = page_key();
  for (auto* s : seen) EXPECT_EQ(s, &key);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Needs to run before the tests that call write_page_key: they leave other text in the file, and
  // page_key() doesn't write it again.
  EXPECT_EQ(read(data() / "page-key"), key);  // no line end
  EXPECT_EQ(mode_of(data() / "page-key"), 0600);
  for (const auto& entry : fs::directory_iterator(data()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("page-key.tmp")) << entry.path();
}

TEST(PageKey, WriteReplacesTheFile) {
  fs::create_directories(data());
  std::string key(64, 'a');
  ASSERT_TRUE(write_page_key(key));
  EXPECT_EQ(read(data() / "page-key"), key);
  EXPECT_EQ(mode_of(data() / "page-key"), 0600);
  ASSERT_TRUE(write_page_key(std::string(64, 'b')));
  EXPECT_EQ(read(data() / "page-key"), std::string(64, 'b'));
}

TEST(PageKey, AWriteNeverFollowsALink) {
  fs::create_directories(data());
  fs::path elsewhere = DataFolder::folder / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  // create_symlink fails on a name that exists, so any earlier key file goes first.
  fs::remove(data() / "page-key");
  fs::create_symlink(elsewhere, data() / "page-key");
  ASSERT_TRUE(write_page_key(std::string(64, 'c')));
  EXPECT_EQ(read(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(data() / "page-key"));
  EXPECT_EQ(read(data() / "page-key"), std::string(64, 'c'));
  EXPECT_EQ(fs::status(data() / "page-key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PageKey, WriteFailsWhenTheFolderCannotBeMade) {
  // A plain file stands where a parent folder is needed, so making the folder fails whatever
  // rights the user has.
  std::ofstream(DataFolder::folder / "file") << "x";
  ::setenv("QIV_P2P_HOME", (DataFolder::folder / "file" / "p2p").c_str(), 1);
  auto written = write_page_key(std::string(64, 'd'));
  ::setenv("QIV_P2P_HOME", data().c_str(), 1);
  // Checked only once QIV_P2P_HOME is restored: a failed ASSERT returns at once and would leave
  // later tests with the broken path.
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().to_string().empty());
}

TEST(PageKey, WhichTargetsNeedIt) {
  for (const char* t :
       {"/api/state", "/api/", "/api/x#y", "/events", "/events?x=1", "/do", "/do?y=2", "/do#z"})
    EXPECT_TRUE(needs_page_key(t)) << t;
  for (const char* t :
       {"/api", "/events/", "/do/", "/", "/own/app.js", "/x/api/", "/apix/y", "", "?/api/"})
    EXPECT_FALSE(needs_page_key(t)) << t;
}

TEST(PageKey, HeaderOrQueryCarriesIt) {
  const std::string& k = page_key();
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same key with its first character percent-escaped.
  std::string escaped = fmt::format("%{:02x}", k[0]) + k.substr(1);
  const std::string line = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string head, target;
    bool ok;
  };
  // Either place is enough, so a wrong value in one doesn't spoil a right one in the other. The
  // header's name matches in any case and with blanks around it, while the key itself is compared
  // exactly and unescaped.
  const Case cases[] = {
      {line, "/api/state?qivk=" + k, true},
      {line, "/api/talks?x=1&qivk=" + k + "&y=2", true},
      {line + "X-Brannoc-Key:  " + k + " \r\n", "/api/state", true},
      {line + "  x-brannoc-key \t:" + k + "\n", "/api/state", true},
      {line + "x-brannoc-key: " + upper + "\r\n", "/api/state", false},
      {line, "/api/state?qivk=" + escaped, false},
      {line, "/api/state?qivk=" + k + "0", false},
      {line, "/api/state?qivk=" + k.substr(1), false},
      {line, "/api/state?x=qivk=" + k, false},
      {line, "/api/state?qivk=wrong&qivk=" + k, false},  // only the first parameter counts
      {line, "/api/state", false},
      {line + "x-brannoc-key: " + k + "\r\n", "/api/state?qivk=wrong", true},
      {line + "x-brannoc-key: wrong\r\n", "/api/state?qivk=" + k, true},
      // Only the first such header counts.
      {line + "x-brannoc-key: wrong\r\nx-brannoc-key: " + k + "\r\n", "/api/state", false},
      {line + "x-brannoc-key " + k + "\r\n", "/api/state", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_page_key(c.head, c.target), c.ok) << c.head << c.target;
}

TEST(PageKey, TargetWithoutTheKey) {
  struct Case {
    const char* target;
    const char* left;
  };
  // The query is split at "&" and the remaining pieces joined again: "&qivk=K&" has an empty piece
  // on each side, which leaves "&". The "?" goes only when no piece is left.
  const Case cases[] = {
      {"/api/state?qivk=K", "/api/state"},
      {"/api/talks?x=1&qivk=K&y=2", "/api/talks?x=1&y=2"},
      {"/do?qivk=K", "/do"},
      {"/do?qivk=K&qivk=L", "/do"},
      {"/api/x?", "/api/x?"},
      {"/api/x?&qivk=K&", "/api/x?&"},
      {"/api/x?qivkx=1", "/api/x?qivkx=1"},
      {"/api/x", "/api/x"},
      {"/api/x?a=1?qivk=K", "/api/x?a=1?qivk=K"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_page_key(c.target), c.left) << c.target;
}

TEST(PageKey, PercentDecoding) {
  struct Case {
    std::string in, out;
  };
  // A "%" without two hex digits after it stays: in "%%41" the first is kept and "%41" becomes
  // "A".
  const Case cases[] = {
      {"a+b", "a b"},
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%2B+%20", "+  "},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qiv_p2p::host
