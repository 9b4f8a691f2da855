// A small network of the test's own for endpoint tests that need what a
// real relay service gives: the test process moves into a new network
// namespace with `lo` and a veth interface holding 10.77.0.1/24 (a
// regular address, so the endpoints see IPv4 as available); the test relay
// started there afterwards (relay/testing/relay_process.h) listens in it.
//
// Test-only. Call `enter_lab_network` from the test's main thread before
// any thread starts; everything here belongs to that thread.
#pragma once

#include <string>

namespace varrow::address_lookup::testing {

inline constexpr const char* kLabInterface = "lab0";

// "" when the process is in its own namespace now, else why it is not.
std::string enter_lab_network();

// Runs `ip ARGS` in the current namespace; whether it succeeded.
bool ip_command(const std::string& args);

}  // namespace varrow::address_lookup::testing
