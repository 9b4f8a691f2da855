// bench-versions: saving a kept folder of 10,000 files (100 MB) the first
// time and again after 10 of them changed, beside `git add -A && git
// commit` of the same tree in the same run (the git program with its own
// object store beside the folder, so both read the same files). Every
// figure is wall time until the call returned; the store flushes what it
// writes before a save returns, git as its configuration says: once with
// every object flushed (core.fsync=all, core.fsyncMethod=fsync), the
// figure the goals compare with, and once as by default (not flushing).
#include <git2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "versions/versions.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr std::size_t kSize = 10'000;  // bytes a file: 100 MB in all
constexpr int kChanged = 10;

std::string content(int file, int round) {
  std::string out(kSize, '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(file * 7919 + round);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

fs::path file_path(const fs::path& top, int i) {
  return top / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool git(const std::string& args) {
  std::string cmd =
      "HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
      "GIT_CONFIG_GLOBAL=/dev/null git " +
      args + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench-versions: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  git_libgit2_init();
  std::string tmpl = (fs::temp_directory_path() / "bench-versions-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("no scratch folder");
  const fs::path top = tmpl, folder = top / "folder", dot_git = top / "git";
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(file_path(folder, i).parent_path());
    std::ofstream(file_path(folder, i), std::ios::binary) << content(i, 0);
  }
  // git twice over the same folder: flushing every object as the store
  // does (core.fsync=all, one fsync each), and as it is by default.
  const fs::path dot_git_flushing = top / "git-flushing";
  auto with_git = [&](const fs::path& dir, bool flushing) {
    return "--git-dir='" + dir.string() + "' --work-tree='" + folder.string() +
           "' -c user.name=bench -c user.email=bench@localhost" +
           (flushing ? " -c core.fsync=all -c core.fsyncMethod=fsync" : "");
  };
  auto git_commit = [&](const fs::path& dir, bool flushing, const char* message) -> double {
    const auto start = Clock::now();
    if (!git(with_git(dir, flushing) + " add -A") ||
        !git(with_git(dir, flushing) + " commit -q -m " + message))
      return -1;
    return since(start);
  };
  const int status = 0;
  {
    qiv_versions::Versions store(top / "store");
    auto kept = store.keep(folder);
    if (!kept) return fail(kept.error().to_string());

    auto start = Clock::now();
    auto first = kept->save("bench", "Saved");
    double first_save = since(start);
    if (!first || !*first) return fail("the first save made no version");

    if (!git("--git-dir='" + dot_git.string() + "' init -q") ||
        !git("--git-dir='" + dot_git_flushing.string() + "' init -q"))
      return fail("git init failed");
    const double first_git = git_commit(dot_git, false, "first");
    const double first_git_flushing = git_commit(dot_git_flushing, true, "first");
    if (first_git < 0 || first_git_flushing < 0) return fail("git add or commit failed");

    for (int i = 0; i < kChanged; ++i)
      std::ofstream(file_path(folder, i * (kFiles / kChanged)), std::ios::binary | std::ios::trunc)
          << content(i, 1);

    start = Clock::now();
    auto second = kept->save("bench", "Saved");
    double second_save = since(start);
    if (!second || !*second) return fail("the second save made no version");
    auto changes = kept->changes(std::nullopt, (*second)->id);
    if (!changes || changes->size() != kChanged) return fail("the second save missed changes");

    const double second_git = git_commit(dot_git, false, "second");
    const double second_git_flushing = git_commit(dot_git_flushing, true, "second");
    if (second_git < 0 || second_git_flushing < 0) return fail("git add or commit failed");

    std::printf("first save of 10000 files (100 MB): %.2f s\n", first_save);
    std::printf("git add -A and commit of the same tree, flushing: %.2f s\n", first_git_flushing);
    std::printf("git add -A and commit of the same tree, not flushing: %.2f s\n", first_git);
    std::printf("save after 10 files changed: %.1f ms\n", second_save * 1000);
    std::printf("git add -A and commit after the same change, flushing: %.1f ms\n",
                second_git_flushing * 1000);
    std::printf("git add -A and commit after the same change, not flushing: %.1f ms\n",
                second_git * 1000);
    // Goals: the second save within 1.5 times git flushing as much, the
    // first ahead of it.
    const double second_ratio = second_save / second_git_flushing;
    const double first_ratio = first_save / first_git_flushing;
    std::printf("save after 10 changed to git flushing: %.2f x (goal <= 1.5)\n", second_ratio);
    std::printf("first save to git flushing: %.2f x (goal < 1)\n", first_ratio);
  }
  std::error_code ec;
  fs::remove_all(top, ec);
  git_libgit2_shutdown();
  return status;
}
