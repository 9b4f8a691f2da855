// The folder-versions crash rounds: two paired `qiv-p2p serve` processes
// keeping one folder in the program's own network namespace. Each round the
// giver (desk) edits and saves; the taker (laptop) is killed with SIGKILL at
// a random moment of the arrival, or as a chosen step of it lands (its n-th
// file, its last file, the seen cache placed after it), while its user
// sometimes edits the folder before the version comes or as it lands. Once
// the node is started again and the two have settled, every version either
// device reported must be in the history of both, every edit in the folder
// or in a version, and every object of both stores must read (`git fsck
// --strict` where git is installed, else each version's trees and files
// read through the library).
#pragma once

#include <random>

#include "crash/report.h"

namespace qiv_crash {

void version_crashes(int count, std::mt19937_64& random, Report& report);

}  // namespace qiv_crash
