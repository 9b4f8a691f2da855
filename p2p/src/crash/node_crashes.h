// The node half of the crash program: two paired `qiv-p2p serve` processes
// in the program's own network namespace; each round starts one operation
// (a share on A, a send from A to B, a get by B of what A shares, an export
// on A through get), kills A or B with SIGKILL at a random moment of it, and
// restarts the node; then checks that every share answered done is listed
// and exports its bytes, every send or get answered done left its whole file
// in the downloads folder, and no file there under a final name is partial.
#pragma once

#include <random>

#include "crash/report.h"

namespace qiv_crash {

void node_crashes(int count, std::mt19937_64& random, Report& report);

}  // namespace qiv_crash
