// The node's long timers (the watchdog's probes, presence retries, catch-up
// retries, invite and grant lifetimes) in one place, so that tests can run
// them faster: QIV_P2P_TEST_TIME_DIVISOR, a whole number above 1, divides
// every timer taken through `scaled`. It is a test setting only; a node in
// normal use never has it. Short protocol bounds (dial and read time-outs,
// the close bound) are not scaled: they measure the network, not the user.
//
// Read once, at first use; safe from any thread.
#pragma once

#include <chrono>

namespace qiv_p2p::serve::times {

// 1 when the setting is absent or not a whole number above 1.
unsigned divisor();

// `span` divided by the test divisor, at least 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds span);

}  // namespace qiv_p2p::serve::times
