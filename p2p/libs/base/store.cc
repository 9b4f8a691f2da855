#include "base/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/utf8.h"

extern char** environ;

namespace qiv_p2p_base::store {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> write_counter{0};
std::atomic<detail::BeforeRename> before_rename{nullptr};

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  support::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      return std::unexpected(support::Error::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

// A flush that reaches the storage device itself: F_FULLFSYNC where the
// system has it (a plain fsync there only reaches the drive's cache).
int full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int r = ::fcntl(fd, F_FULLFSYNC);
#else
    int r = ::fsync(fd);
#endif
    if (r == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

support::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::Error::from_errno(errno));
    }
    if (n == 0) return support::fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)full_sync(fd);
  ::close(fd);
}

std::string trimmed_before_dot(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return std::string(text.substr(0, text.find('.')));
}

// Standard output of the "hostname" program, whatever its exit status; ""
// when it cannot run. Host names are short, so the read is bounded.
std::string hostname_output() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  Fd read_end(pipe_fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char program[] = "hostname";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) return {};
  std::string out;
  std::array<char, 512> buf;
  while (out.size() < 64 * 1024) {
    ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return support::utf8_lossy(out);
}

// Makes a fresh key file. The key goes to a temporary file created with
// permission bits 0600 before any key byte is in it, is flushed, and is then
// linked in under the name "key": a link never replaces an existing file, so
// a key that another process made in the meantime wins and is read instead,
// and a crash leaves either no key file or a whole one.
support::Result<qiv_identity::Secret> make_key(const fs::path& folder, const fs::path& key_path) {
  std::error_code ec;
  // A data folder made here is its owner's alone, as the node makes it.
  const bool made = fs::create_directories(folder, ec);
  if (ec) return std::unexpected(support::Error::from_errno(ec.value()));
  if (made) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);

  qiv_identity::Secret secret = qiv_identity::Secret::generate();
  fs::path temp = temp_path(key_path, write_counter.fetch_add(1));
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(support::Error::from_errno(errno));
    // A stale temporary file of an earlier crash keeps its old mode.
    if (::fchmod(fd.get(), 0600) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(support::Error::from_errno(err));
    }
    auto written = write_all(fd.get(), secret.seed());
    int sync_err = written ? full_sync(fd.get()) : 0;
    auto closed = fd.close();
    if (!written || sync_err != 0 || !closed) {
      ::unlink(temp.c_str());
      if (!written) return std::unexpected(std::move(written).error());
      if (sync_err != 0) return std::unexpected(support::Error::from_errno(sync_err));
      return std::unexpected(std::move(closed).error());
    }
  }
  int linked = ::link(temp.c_str(), key_path.c_str());
  int link_err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_err == EEXIST) return key();
    return std::unexpected(support::Error::from_errno(link_err));
  }
  sync_folder_of(key_path);
  return secret;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path home() {
  if (auto explicit_home = env_text("QIV_P2P_HOME")) return fs::path(*explicit_home);
  fs::path base;
  if (auto xdg = env_text("XDG_DATA_HOME")) {
    base = *xdg;
  } else {
    base = fs::path(user_dir()) / ".local/share";
  }
  return base / "Brannoc/p2p";
}

std::string user_dir() {
  if (auto h = env_text("HOME")) return *h;
  if (auto p = env_text("USERPROFILE")) return *p;
  return {};
}

support::Result<qiv_identity::Secret> key() {
  fs::path folder = home();
  fs::path key_path = folder / "key";
  Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return make_key(folder, key_path);
    return std::unexpected(support::Error::from_errno(err).context(
        fmt::format("could not read the key file {}", key_path.string())));
  }
  // One byte more than a key tells a long file from a whole one without
  // reading all of it.
  std::array<std::uint8_t, 33> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sodium_memzero(buf.data(), buf.size());
      return std::unexpected(support::Error::from_errno(err).context(
          fmt::format("could not read the key file {}", key_path.string())));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 32) {
    sodium_memzero(buf.data(), buf.size());
    struct stat st {};
    std::string size =
        ::fstat(fd.get(), &st) == 0 ? fmt::format("{}", st.st_size) : fmt::format("{}", got);
    return std::unexpected(support::Error(fmt::format("it holds {} bytes", size))
                               .context("the key file is not 32 bytes"));
  }
  qiv_identity::Secret::Seed seed;
  std::copy_n(buf.begin(), seed.size(), seed.begin());
  sodium_memzero(buf.data(), buf.size());
  auto secret = qiv_identity::Secret::from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return secret;
}

fs::path temp_path(const fs::path& path, std::uint64_t counter) {
  fs::path temp = path;
  temp.replace_extension(fmt::format("tmp.{}.{}", ::getpid(), counter));
  return temp;
}

support::Status flush_file(int fd) {
  if (int err = full_sync(fd); err != 0) return std::unexpected(support::Error::from_errno(err));
  return {};
}

support::Status flush_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::Error::from_errno(errno));
  int err = full_sync(fd);
  ::close(fd);
  if (err != 0) return std::unexpected(support::Error::from_errno(err));
  return {};
}

namespace {

// The temporary's bytes, synced and closed; errors leave it for the caller
// to remove.
support::Status fill_temp(const fs::path& temp, std::span<const std::uint8_t> bytes, unsigned mode) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(support::Error::from_errno(errno));
  // A temporary file a crash left keeps its old mode through O_CREAT: a
  // private file is narrowed before any byte of it goes in.
  if ((mode & 077) == 0 && ::fchmod(fd.get(), mode) != 0)
    return std::unexpected(support::Error::from_errno(errno));
  QIV_TRY_VOID(write_all(fd.get(), bytes));
  if (int err = full_sync(fd.get()); err != 0)
    return std::unexpected(support::Error::from_errno(err));
  return fd.close();
}

}  // namespace

support::Status write_whole(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  fs::path temp = temp_path(path, write_counter.fetch_add(1));
  // A failed write leaves no temporary behind: each failure would be one
  // more file, and a folder of full disks fills with them.
  const auto removed = [&](support::Error e) {
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto filled = fill_temp(temp, bytes, mode); !filled) return removed(std::move(filled.error()));
  if (auto hook = before_rename.load()) hook(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return removed(support::Error::from_errno(errno));
  sync_folder_of(path);
  return {};
}

support::Status write_whole(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     mode);
}

std::string my_name() {
  auto variable = env_text("QIV_P2P_NAME");
  return detail::pick_name(variable ? std::optional<std::string_view>(*variable) : std::nullopt,
                           "/etc/hostname");
}

std::string my_kind() {
  return "mac";
}

fs::path downloads() {
  if (auto d = env_text("QIV_P2P_DOWNLOADS")) return fs::path(*d);
  return fs::path(user_dir()) / "Downloads";
}

std::optional<fs::path> outbox() {
  const char* value = std::getenv("QIV_P2P_OUTBOX");
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace detail {

std::string pick_name(std::optional<std::string_view> variable, const fs::path& hostname_file) {
  if (variable && !variable->empty()) return std::string(*variable);
  if (!variable) {
    std::ifstream in(hostname_file, std::ios::binary);
    if (in) {
      std::string text;
      std::array<char, 512> buf;
      while (text.size() < 64 * 1024) {
        in.read(buf.data(), buf.size());
        if (in.gcount() <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
      }
      if (support::is_utf8(text)) {
        std::string name = trimmed_before_dot(text);
        if (!name.empty()) return name;
      }
    }
  }
  std::string name = trimmed_before_dot(hostname_output());
  if (!name.empty()) return name;
  return "device";
}

std::optional<nlohmann::json> first_json(std::span<const std::uint8_t> bytes) {
  // The stream reader stops after the first complete value, which is what
  // lets trailing bytes pass; the string parser would insist on the end.
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return value;
}

void set_before_rename(BeforeRename hook) {
  before_rename.store(hook);
}

}  // namespace detail

}  // namespace qiv_p2p_base::store
