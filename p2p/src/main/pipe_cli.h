// `qiv-p2p pipe DEVICE SHARE`: standard input and output bridged to a TCP
// service that another own device shares under a name. The node forwards a
// fresh local port to the share (its "forward" command); this process
// connects to the port and copies both ways, so that standard output holds
// exactly the bytes that come back from the share.
//
// The bridge ends the process itself. Its status says how it ended: 0 only
// when both directions ended cleanly (standard input was all sent and its
// end passed on, and the share's data ended and was all written);
// otherwise 1 with an error report naming what cut it short. Standard
// output is written through before anything else is said.
//
// Runs on the program's main thread, with one thread of its own for
// standard input and one that watches the control connection.
#pragma once

#include <string>

#include "main/terminal.h"
#include "support/error.h"

namespace qiv_p2p {

// The usage text that a missing operand fails with.
inline constexpr std::string_view kPipeUsage = "qiv-p2p pipe DEVICE SHARE";

// Fails while setting up (the usage text, an unknown device, the node's
// refusal, the connection's errors); once bridging, never returns.
support::Status pipe_cli(std::string device, const std::string& share, Terminal& terminal);

}  // namespace qiv_p2p
