// inotify has no recursive watch: each folder of a subtree gets its own
// watch, owned by the watched roots that cover it, and folders made or
// moved in later are added from the event thread.
#include "versions/file_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/log.h"

namespace qiv_versions {

namespace fs = std::filesystem;
using support::Error;
using support::Status;

namespace {

// IN_ONLYDIR makes adding a watch on anything but a folder fail, and IN_DONT_FOLLOW stops a
// symbolic link from being watched as its target.
constexpr std::uint32_t kMask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// One kernel watch and the roots, as given to watch(), that want it. Roots may overlap, so the
// watch lives until its last owner is gone.
struct Watch {
  std::string path;
  std::set<std::string> owners;
};

// The character after the prefix must be a slash, so that a sibling is not taken for a child:
// /a/bc starts with /a/b, but its character at index 4 is c.
bool below_or_at(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

struct FileEvents::State {
  FileEventHandler handler;
  int fd = -1;
  int stop_fd = -1;
  std::thread thread;

  std::mutex mutex;  // guards the maps; never held while the handler runs
  std::map<int, Watch> by_wd;
  std::map<std::string, int> by_path;

  // The thread is woken and joined before the descriptors close, as run() polls both of them. If
  // create() failed part way there is no thread, and a descriptor still at -1 is skipped.
  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds one folder for `owner`; caller holds the mutex.
  Status add_one(const std::string& owner, const std::string& dir) {
    // For a folder already watched the kernel returns the same descriptor, so a second root
    // covering it just adds itself to the owners.
    int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(Error::from_errno(errno));
    auto& w = by_wd[wd];
    if (!w.path.empty() && w.path != dir) by_path.erase(w.path);  // renamed since
    w.path = dir;
    w.owners.insert(owner);
    by_path[dir] = wd;
    return {};
  }

  // Adds `dir` and every real, visible folder below it; caller holds the
  // mutex. A folder that vanished meanwhile is no error.
  Status add_tree(const std::string& owner, const std::string& dir) {
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string at = std::move(stack.back());
      stack.pop_back();
      // The watch goes on before the folder is listed: a sub-folder made in between shows up in
      // the listing or as an event, where the other order could miss it.
      if (auto added = add_one(owner, at); !added) {
        if (at != dir && added.error().code() == std::errc::no_such_file_or_directory) continue;
        return added;
      }
      std::error_code ec;
      for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with('.')) continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          stack.push_back(it->path().native());
      }
    }
    return {};
  }

  // Removes `owner` from every watch at or below `folder`; watches left
  // without owners go. Caller holds the mutex.
  void drop(const std::string& owner, const std::string& folder) {
    // An empty owner stands for all of them. With /a and /a/b both watched, /a/b is owned by both
    // roots, so dropping the root /a/b leaves it to /a and the kernel watch stays.
    for (auto it = by_wd.begin(); it != by_wd.end();) {
      Watch& w = it->second;
      if (below_or_at(w.path, folder) && (owner.empty() || w.owners.erase(owner))) {
        if (owner.empty()) w.owners.clear();
      }
      if (w.owners.empty()) {
        ::inotify_rm_watch(fd, it->first);
        by_path.erase(w.path);
        it = by_wd.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(
            std::unexpected(Error("waiting for file events").caused_by(Error::from_errno(errno))));
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(std::unexpected(Error("reading file events").caused_by(Error::from_errno(errno))));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        // len counts the zeros that pad the name, so it gives the step to the next record, not the
        // name's length: g.txt takes 16 bytes, 32 with the 16-byte header.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const struct inotify_event& ev) {
    // An overflow event carries the descriptor -1, so it has to be caught before the lookup below,
    // which would discard it.
    if (ev.mask & IN_Q_OVERFLOW) {
      handler(std::unexpected(Error("file events were lost")));
      return;
    }
    std::string path;
    {
      std::lock_guard lock(mutex);
      auto it = by_wd.find(ev.wd);
      if (it == by_wd.end()) return;  // unwatched meanwhile
      // The kernel has ended this watch, for instance because the folder was deleted; only the
      // entries are left to remove.
      if (ev.mask & IN_IGNORED) {
        by_path.erase(it->second.path);
        by_wd.erase(it);
        return;
      }
      std::string name = ev.len ? std::string(ev.name) : std::string();
      path = name.empty() ? it->second.path : it->second.path + "/" + name;
      if ((ev.mask & IN_ISDIR) && !name.empty() && !name.starts_with('.')) {
        if (ev.mask & IN_MOVED_FROM) {
          // A watch follows the folder, not its path, and would go on reporting under the old
          // name. After a rename within the subtree, the IN_MOVED_TO event adds the folder again
          // under its new path.
          drop("", path);
        } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
          // A failure here (the watch limit) leaves that folder to the
          // receiver's own looks; the change itself is reported below.
          auto owners = it->second.owners;
          for (const auto& owner : owners) {
            if (auto added = add_tree(owner, path); !added)
              QIV_DEBUG("versions", "can't watch {}: {}", path, added.error().to_string());
          }
        }
      }
    }
    FileEvent out;
    out.kind = (ev.mask & IN_ACCESS) ? FileEvent::Kind::access : FileEvent::Kind::change;
    out.paths.push_back(std::move(path));
    handler(std::move(out));
  }
};

FileEvents::FileEvents(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileEvents::~FileEvents() = default;

support::Result<std::unique_ptr<FileEvents>> FileEvents::create(FileEventHandler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected(Error::from_errno(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return std::unexpected(Error::from_errno(errno));
  // The thread holds a bare pointer: State stays at its heap address when the unique_ptr moves,
  // and its destructor joins the thread.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FileEvents>(new FileEvents(std::move(state)));
}

Status FileEvents::watch(const fs::path& folder) {
  std::lock_guard lock(state_->mutex);
  const std::string root = folder.native();
  if (auto added = state_->add_tree(root, root); !added) {
    // Takes back what add_tree() managed before it failed; folders that other roots own too keep
    // their watch.
    state_->drop(root, root);
    return added;
  }
  return {};
}

void FileEvents::unwatch(const fs::path& folder) {
  std::lock_guard lock(state_->mutex);
  state_->drop(folder.native(), folder.native());
}

}  // namespace qiv_versions
