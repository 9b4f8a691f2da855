// The library loader: reads the bundle's dependentlibs.list, opens the
// engine's libraries in the listed order and obtains the engine's bootstrap
// from the library opened last.
//
// Bundle layout, from the executable path P = <bundle>/MacOS/<program>:
//   <bundle>/Resources/dependentlibs.list   one library file name a line;
//                                           empty lines and "#" lines skipped
//   <bundle>/MacOS/<library>                the libraries themselves
//
// The handles opened stay open for the whole run (the process-wide
// loaded-library list); they are closed again only when a later one fails to
// open. Main thread only.
#pragma once

#include <cstdint>
#include <system_error>

#include "launcher/bootstrap.h"
#include "support/error.h"

namespace paloven {

// The loader's result codes, as the engine numbers them.
enum class LoadError : std::uint32_t {
  InvalidArg = 0x80070057,        // "no executable path given"
  FileNotFound = 0x80520009,      // "the executable path has no folder"
  Failure = 0x80004005,           // "cannot read the library list, or a path is too long"
  NotAvailable = 0x80040111,      // "no library loaded, or no XRE_GetBootstrap in the last one"
};
const std::error_category& load_category();
inline std::error_code make_error_code(LoadError e) { return {static_cast<int>(e), load_category()}; }

enum class ReadAhead { Off, On };

// The list file's name inside <bundle>/Resources; MOZ_RUN_GTEST set in the
// environment appends ".gtest".
inline constexpr const char* kListFile = "dependentlibs.list";

// Opens the libraries of the bundle around `exe_path` and returns the
// engine's bootstrap, which the caller then owns. When a library does not
// open, the error carries LoadError::Failure and the system loader's text
// as its message, and "XPCOMGlueLoad error for file <path>:\n<text>\n" has
// been written to standard error.
[[nodiscard]] support::Result<Bootstrap*> load_engine(const char* exe_path, ReadAhead read_ahead);

}  // namespace paloven

template <>
struct std::is_error_code_enum<paloven::LoadError> : std::true_type {};
