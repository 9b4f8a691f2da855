/*
 * Checks the data folder, key file, atomic writes, JSON reading and device name against real files
 * in throwaway folders, with environment variables steering the code there. Failures that would
 * disturb the test process, such as a file size limit or sudden death in mid-write, happen in a
 * forked child. The child reports through its exit status whether the expected path ran, and the
 * parent then inspects what is left on disk.
 */
#include "base/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/testing/env_guard.h"

namespace qiv_p2p_base::store {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "qiv-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    // Without its owner bits a folder can be neither listed nor emptied, so they are added back
    // before the removal. The error code keeps the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as no bytes, so a match with non-empty content also proves
// that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary: it is flushed and closed when the statement ends, so the next line of
// a test already sees the bytes. The parent folder must exist.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no set order; sorting lets tests compare whole lists and index into
  // them.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, DataFolderPrecedence) {
  EnvGuard env;
  env.unset("QIV_P2P_HOME");
  env.unset("XDG_DATA_HOME");
  env.set("HOME", "/home/ada");
  EXPECT_EQ(home(), fs::path("/home/ada/.local/share/Brannoc/p2p"));

  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(home(), fs::path("/data/Brannoc/p2p"));
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(home(), fs::path("Brannoc/p2p"));

  // This variable is taken as the whole path: nothing is appended, and a relative path stays
  // relative.
  env.set("QIV_P2P_HOME", "rel/folder");
  EXPECT_EQ(home(), fs::path("rel/folder"));
  // Text that is not UTF-8 counts as unset.
  env.set("QIV_P2P_HOME", "bad\xFF");
  // XDG_DATA_HOME is still set from above, so the fallback stops there and does not reach HOME.
  EXPECT_EQ(home(), fs::path("Brannoc/p2p"));

  env.unset("QIV_P2P_HOME");
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  env.unset("USERPROFILE");
  EXPECT_EQ(home(), fs::path(".local/share/Brannoc/p2p"));
  env.set("USERPROFILE", "/users/ada");
  EXPECT_EQ(user_dir(), "/users/ada");
}

TEST(Store, DeviceSettings) {
  EnvGuard env;
  env.set("HOME", "/home/ada");
  env.unset("QIV_P2P_DOWNLOADS");
  env.unset("QIV_P2P_OUTBOX");
  EXPECT_EQ(downloads(), fs::path("/home/ada/Downloads"));
  EXPECT_EQ(outbox(), std::nullopt);
  env.set("QIV_P2P_DOWNLOADS", "/dl");
  EXPECT_EQ(downloads(), fs::path("/dl"));
  // The outbox takes raw bytes, valid text or not.
  env.set("QIV_P2P_OUTBOX", "/out\xFF");
  EXPECT_EQ(outbox(), fs::path("/out\xFF"));
  EXPECT_EQ(my_kind(), "mac");
  std::uint64_t t = now_ms();
  // A clock counted in seconds would be a thousand times smaller and fail here.
  EXPECT_GT(t, 1'700'000'000'000u);
}

class KeyFile : public ::testing::Test {
 protected:
  // Neither a nor b exists yet, so the first key() has to create both levels.
  void SetUp() override { env_.set("QIV_P2P_HOME", (folder_.path() / "a" / "b").string()); }
  fs::path key_path() const { return folder_.path() / "a" / "b" / "key"; }
  EnvGuard env_;
  Folder folder_;
};

TEST_F(KeyFile, MadeOnceWithOwnerOnlyBitsThenRead) {
  auto first = key();
  ASSERT_TRUE(first) << first.error().to_string();
  struct stat st;
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // The mask drops the file type bits. The umask has no say in the result, because make_key sets
  // the mode with fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string bytes = slurp(key_path());
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(bytes.data(), first->seed().data(), 32), 0);
  // No temporary file is left beside it.
  EXPECT_EQ(names_in(key_path().parent_path()), std::vector<std::string>{"key"});

  auto second = key();
  ASSERT_TRUE(second);
  // A second generated key would differ, so equality shows that the file was read back.
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(endpoint_key(*second).public_key().bytes(), first->public_key().bytes());
  EXPECT_EQ(identity_secret(endpoint_key(*second)).public_key(), first->public_key());
}

TEST_F(KeyFile, WrongSizeIsRefusedAndKept) {
  fs::create_directories(key_path().parent_path());
  // 33 bytes just fill the read buffer of key(), which is how a long file is noticed. With 0 bytes
  // the file still exists, so it is an error and not a reason to make a key.
  for (std::size_t n : {31u, 33u, 0u}) {
    std::string bytes(n, 'k');
    put(key_path(), bytes);
    auto k = key();
    ASSERT_FALSE(k) << n;
    EXPECT_EQ(k.error().message(), "the key file is not 32 bytes");
    EXPECT_EQ(k.error().to_string(),
              fmt::format("the key file is not 32 bytes: it holds {} bytes", n));
    EXPECT_EQ(slurp(key_path()), bytes);
  }
}

TEST_F(KeyFile, UnreadableFileIsAnErrorNotANewKey) {
  // A folder under the name opens but cannot be read, even for root.
  fs::create_directories(key_path());
  auto in_folder = key();
  ASSERT_FALSE(in_folder);
  EXPECT_EQ(in_folder.error().to_string(), "could not read the key file " + key_path().string() +
                                               ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(key_path()));
  // The name must be free before a regular file can take it. remove throws on a folder with
  // content, so key() must have put nothing inside.
  fs::remove(key_path());

  // Permission bits hold back everyone but root.
  if (::geteuid() == 0) return;
  std::string bytes(32, 's');
  put(key_path(), bytes);
  ::chmod(key_path().c_str(), 0);
  auto k = key();
  ASSERT_FALSE(k);
  // Only ENOENT leads key() to make a new key; a refused open comes back as this error.
  EXPECT_EQ(k.error().message(), "could not read the key file " + key_path().string());
  ::chmod(key_path().c_str(), 0600);
  EXPECT_EQ(slurp(key_path()), bytes);
}

// With a regular file in place of folder a, the open in key() fails with ENOTDIR rather than
// ENOENT, so the error comes from there and make_key is not reached.
TEST_F(KeyFile, FolderThatCannotBeMadeIsTheError) {
  put(folder_.path() / "a", "a file where the folder should be");
  auto k = key();
  ASSERT_FALSE(k);
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST(Store, TempNames) {
  pid_t pid = ::getpid();
  EXPECT_EQ(temp_path("/d/devices.json", 0), fs::path(fmt::format("/d/devices.tmp.{}.0", pid)));
  EXPECT_EQ(temp_path("/d/key", 7), fs::path(fmt::format("/d/key.tmp.{}.7", pid)));
  // A leading dot does not start an extension in std::filesystem, so .profile keeps its whole name
  // and the suffix is appended.
  EXPECT_EQ(temp_path("/d/.profile", 1), fs::path(fmt::format("/d/.profile.tmp.{}.1", pid)));
}

TEST(Store, WriteWholeReplacesAndLeavesNoTemporary) {
  Folder folder;
  fs::path target = folder.path() / "devices.json";
  ASSERT_TRUE(write_whole(target, std::string_view("[1]")));
  ASSERT_TRUE(write_whole(target, std::string_view("[1,2]")));
  EXPECT_EQ(slurp(target), "[1,2]");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"devices.json"});

  // write_whole creates no folders: opening the temporary file already fails.
  auto missing = write_whole(folder.path() / "no" / "such.json", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

// A write or a rename that fails leaves the target as it was and no
// temporary file behind.
TEST(Store, FailedWriteWholeRemovesItsTemporary) {
  Folder folder;
  fs::path target = folder.path() / "talk.json";
  ASSERT_TRUE(write_whole(target, std::string_view("old")));

  // The write: past the file size limit (in a child, so the limit stays
  // there).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit. A normal return would run the Folder destructor and delete
  // the files the parent is about to check.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, passing the limit makes write fail instead of killing the child. Of
    // the 64 bytes the first 8 go in, write_all loops for the other 56 and gets the error there,
    // with a partly filled temporary file to remove.
    struct rlimit small {8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
    auto r = write_whole(target, std::string(64, 'x'));
    ::_exit(r ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 means the write succeeded, 3 that the limit could not be set.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"talk.json"});

  // The rename: onto a folder that holds a file.
  fs::path busy = folder.path() / "busy";
  fs::create_directories(busy / "inside");
  // A file cannot be renamed over a folder. By then the temporary file is complete and lies beside
  // busy, so the listing below proves that this failure path removes it too.
  auto renamed = write_whole(busy, std::string_view("new"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"busy", "talk.json"}));
}

// _exit skips destructors and the cleanup in write_whole, as a crash would. Status 0 tells the
// parent that the hook was reached.
[[noreturn]] void die_before_rename(const fs::path&) {
  ::_exit(0);
}

// A process that dies after the new bytes are flushed but before the rename
// leaves the old file whole and its temporary file behind; the next write
// still works.
TEST(Store, CrashBetweenWriteAndRenameKeepsTheTarget) {
  Folder folder;
  fs::path target = folder.path() / "people.json";
  ASSERT_TRUE(write_whole(target, std::string_view("{\"old\":1}")));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook is set after the fork, so it exists only in the child's memory and the parent's
    // later write runs normally.
    detail::set_before_rename(die_before_rename);
    (void)write_whole(target, std::string_view("{\"new\":2}"));
    ::_exit(1);  // the hook did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(slurp(target), "{\"old\":1}");
  std::vector<std::string> names = names_in(folder.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "people.json");
  // The name carries the child's pid. The counter is left unchecked because it is shared by all
  // writes of the process and so depends on which tests ran before.
  EXPECT_TRUE(names[1].starts_with(fmt::format("people.tmp.{}.", child))) << names[1];
  EXPECT_EQ(slurp(folder.path() / names[1]), "{\"new\":2}");

  ASSERT_TRUE(write_whole(target, std::string_view("{\"later\":3}")));
  EXPECT_EQ(slurp(target), "{\"later\":3}");
  EXPECT_EQ(read_first<nlohmann::json>(slurp(target)), nlohmann::json({{"later", 3}}));
}

TEST(Store, ReadFirst) {
  using nlohmann::json;
  // Parsing stops at the closing bracket, so the malformed rest is never looked at.
  EXPECT_EQ(read_first<json>(std::string_view("[1,2] trailing {")), json::array({1, 2}));
  EXPECT_EQ(read_first<std::vector<int>>(std::string_view("  [3]\n[4]")), std::vector<int>{3});
  EXPECT_EQ(read_first<json>(std::string_view("")), std::nullopt);
  EXPECT_EQ(read_first<json>(std::string_view(" \n\t")), std::nullopt);
  EXPECT_EQ(read_first<json>(std::string_view("[1,2")), std::nullopt);
  EXPECT_EQ(read_first<json>(std::string_view("{\"a\":")), std::nullopt);
  // A value of the wrong type is none, not a crash.
  EXPECT_EQ(read_first<std::vector<int>>(std::string_view("{\"a\":1}")), std::nullopt);
  // The array itself fits; converting its element throws, and read_first turns that into none as
  // well.
  EXPECT_EQ(read_first<std::vector<int>>(std::string_view("[\"x\"]")), std::nullopt);
}

class HostName : public ::testing::Test {
 protected:
  // A stand-in "hostname" program first on PATH.
  void program_prints(const std::string& text) {
    fs::path bin = folder_.path() / "bin";
    fs::create_directories(bin);
    // The text sits inside single quotes in the script, so it must not contain one. The failing
    // exit status is deliberate: hostname_output uses the output regardless.
    put(bin / "hostname", "#!/bin/sh\nprintf '%s' '" + text + "'\nexit 3\n");
    fs::permissions(bin / "hostname", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // Every call rewrites the same file, so only the latest text counts.
  fs::path file(const std::string& text) {
    fs::path p = folder_.path() / "hostname-file";
    put(p, text);
    return p;
  }
  EnvGuard env_;
  Folder folder_;
};

TEST_F(HostName, NameSources) {
  program_prints("laptop.example.com\n");
  fs::path none = folder_.path() / "missing";
  // The variable wins over the file and is taken unchanged, neither trimmed nor cut at its dot.
  EXPECT_EQ(detail::pick_name("my.mac  book", file("x")), "my.mac  book");
  // Trimming gives studio.local, and the cut at the first dot leaves studio.
  EXPECT_EQ(detail::pick_name(std::nullopt, file("  studio.local \n")), "studio");
  // Exit status 3 does not matter; the part before the first dot does.
  EXPECT_EQ(detail::pick_name(std::nullopt, none), "laptop");
  // Cut at its first dot, .hidden leaves nothing, so the program is asked next.
  EXPECT_EQ(detail::pick_name(std::nullopt, file(".hidden\n")), "laptop");
  // An empty variable skips the file.
  EXPECT_EQ(detail::pick_name("", file("studio")), "laptop");
  program_prints("  \n");
  EXPECT_EQ(detail::pick_name(std::nullopt, none), "device");
  // No folder of this name is created, so hostname cannot be found and the fixed name is the last
  // resort.
  env_.set("PATH", (folder_.path() / "empty").string());
  EXPECT_EQ(detail::pick_name(std::nullopt, none), "device");
}

}  // namespace
}  // namespace qiv_p2p_base::store
