// The collector half of the crash program: a child process (this program,
// started again with kChildFlag) opens a blob store whose collector runs
// every millisecond and keeps adding blobs, tagging some (and re-pointing
// old tags), holding others by their temporary tags and dropping the rest;
// it checks all the while that the blobs it holds by a temporary tag are
// still whole, and notes in a journal each tag before and after the store
// confirms it. The parent kills it with SIGKILL at a random moment, reopens
// the store and checks that every confirmed tag still names a whole blob.
// At the end the reopened store's own collector must remove some of the
// blobs that were let go, and none of the tagged ones.
#pragma once

#include <random>
#include <string>

#include "crash/report.h"

namespace qiv_crash {

inline constexpr const char* kChildFlag = "--collector-child";

void collector_crashes(int count, std::mt19937_64& random, Report& report);

// The child's part: `crash-blobs --collector-child ROOT JOURNAL SEED RUN`.
// Never returns normally; ends when it is killed.
int collector_child(const std::string& root, const std::string& journal, std::uint64_t seed, int run);

}  // namespace qiv_crash
