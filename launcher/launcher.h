// The launcher's program entry: finds the bundle around the executable,
// loads the engine, and hands it the command line and the application's
// data, or runs the engine's shell.
//
// Environment read: XUL_APP_FILE (an application file to run in place of
// the built-in data), MOZ_RUN_GTEST (read the ".gtest" library list).
// Environment set: MOZ_APP_SILENT_START=1 and MOZ_APP_NO_DOCK=1 for a first
// argument "-silentmode", XUL_APP_FILE for "-app FILE".
//
// Process-wide state (the bootstrap holder, the loaded libraries); call once,
// from the main thread.
#pragma once

namespace paloven {

// Returns the exit status; exits the process with 127 when an "-osint"
// command line has another shape than the allowed one. `argv` is changed
// in place as options are taken off it.
int run(int argc, char* argv[], char* envp[]);

}  // namespace paloven
