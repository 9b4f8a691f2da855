// Test helpers: an environment variable set (or cleared) for one scope, and
// a fresh temporary folder removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace facts::testing {

// Uses nest, because each scope puts back what it found, including the absence of the variable.
// The environment belongs to the whole process, so no other thread may read or change it
// meanwhile.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Borrowed, not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qiv-check-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the folder, and without them its entries could not be
    // removed. The error-code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stand-in tools and their recordings.
inline std::string tools_dir() { return std::string(QIV_CHECK_TESTING) + "/tools"; }
inline std::string recorded_dir(const std::string& machine) {
  return std::string(QIV_CHECK_TESTING) + "/recorded/" + machine;
}

}  // namespace facts::testing
