#include "launcher/loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "launcher/glue.h"
#include "launcher/read_ahead.h"

namespace paloven {
namespace {

class LoadCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "paloven-load"; }
  std::string message(int code) const override {
    switch (static_cast<LoadError>(static_cast<std::uint32_t>(code))) {
      case LoadError::InvalidArg: return "no executable path given";
      case LoadError::FileNotFound: return "the executable path has no folder";
      case LoadError::Failure: return "cannot read the library list, or a path is too long";
      case LoadError::NotAvailable: return "no library loaded, or no XRE_GetBootstrap in the last one";
    }
    return "unknown load error";
  }
};

// Limits of the folder texts, as the engine's loader keeps them.
constexpr std::size_t kMaxFolder = 1024;
constexpr std::size_t kMaxBundleFolder = 994;
constexpr std::size_t kMaxLibraryPath = 1024;
// A list line holds at most this many characters, its line feed included.
constexpr std::size_t kMaxLine = 1023;

// The loaded-library list, newest first. Its nodes come from the engine's
// allocator and stay for the whole run.
struct LibraryNode {
  void* handle;
  LibraryNode* next;
};
LibraryNode* loaded_libraries = nullptr;

void push_library(void* handle) {
  auto* node = static_cast<LibraryNode*>(glue::xmalloc(sizeof(LibraryNode)));
  node->handle = handle;
  node->next = loaded_libraries;
  loaded_libraries = node;
}

void unload_all() {
  while (loaded_libraries != nullptr) {
    LibraryNode* node = loaded_libraries;
    loaded_libraries = node->next;
    dlclose(node->handle);
    std::free(node);
  }
}

struct File {
  std::FILE* f;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// One line of the list: its text without the ending line feed, and its
// length as read (line feed included). An over-long line is read to its end
// so that its rest is never taken for a line of its own.
struct Line {
  std::string text;
  std::size_t length = 0;
  bool too_long = false;
  bool has_nul = false;
};

bool read_line(std::FILE* f, Line& line) {
  line = Line{};
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (line.length < kMaxLine) {
      ++line.length;
      if (c != '\n') line.text.push_back(static_cast<char>(c));
    } else {
      line.too_long = true;
    }
    if (c == '\0') line.has_nul = true;
    if (c == '\n') break;
  }
  return any;
}

std::unexpected<support::Error> fail(LoadError e) { return std::unexpected(support::Error(std::error_code(e))); }

}  // namespace

const std::error_category& load_category() {
  static const LoadCategory category;
  return category;
}

support::Result<Bootstrap*> load_engine(const char* exe_path, ReadAhead read_ahead) {
  if (exe_path == nullptr) return fail(LoadError::InvalidArg);
  const std::string_view path(exe_path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail(LoadError::FileNotFound);
  const std::string_view exe_folder = path.substr(0, slash);
  if (exe_folder.size() > kMaxFolder) return fail(LoadError::Failure);
  // An executable straight under "/" has no bundle folder around it.
  const auto bundle_slash = exe_folder.rfind('/');
  if (bundle_slash == std::string_view::npos) return fail(LoadError::FileNotFound);
  const std::string_view bundle = exe_folder.substr(0, bundle_slash);
  if (bundle.size() > kMaxBundleFolder) return fail(LoadError::Failure);

  std::string list_path = std::string(bundle) + "/Resources/" + kListFile;
  if (std::getenv("MOZ_RUN_GTEST") != nullptr) list_path += ".gtest";
  File list{std::fopen(list_path.c_str(), "re")};
  if (list.f == nullptr) return fail(LoadError::Failure);
  const std::string library_folder = std::string(bundle) + "/MacOS/";

  Line line;
  while (read_line(list.f, line)) {
    if (line.text.empty() || line.text.front() == '#') continue;
    if (line.too_long || line.has_nul || library_folder.size() + line.length > kMaxLibraryPath) {
      return fail(LoadError::Failure);
    }
    const std::string library = library_folder + line.text;
    if (read_ahead == ReadAhead::On) paloven::read_ahead(library.c_str());
    void* handle = dlopen(library.c_str(), RTLD_GLOBAL | RTLD_LAZY);
    if (handle == nullptr) {
      const char* why = dlerror();
      std::string text = why != nullptr ? why : "unknown loader error";
      std::fprintf(stderr, "XPCOMGlueLoad error for file %s:\n%s\n", library.c_str(), text.c_str());
      unload_all();
      return std::unexpected(support::Error(std::error_code(LoadError::Failure), std::move(text)));
    }
    push_library(handle);
  }
  if (std::ferror(list.f)) return fail(LoadError::Failure);

  if (loaded_libraries == nullptr) return fail(LoadError::NotAvailable);
  auto get_bootstrap = reinterpret_cast<GetBootstrapFn>(dlsym(loaded_libraries->handle, kGetBootstrapName));
  if (get_bootstrap == nullptr) return fail(LoadError::NotAvailable);
  Bootstrap* bootstrap = nullptr;
  get_bootstrap(&bootstrap);
  // An engine that gives no bootstrap cannot be started.
  if (bootstrap == nullptr) return fail(LoadError::NotAvailable);
  return bootstrap;
}

}  // namespace paloven
