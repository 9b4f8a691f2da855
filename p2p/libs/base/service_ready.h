// Waiting for a node started in the background to answer (not a public
// interface of the base module): `serve --background` reports success only
// once the child it started is the node that answers on the control socket.
//
// Blocking, on the calling thread; every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "support/error.h"

namespace qiv_p2p_base::service::detail {

// True when the node behind the control socket `socket` answers the request
// {"cmd":"id"} with a "done" event within about `wait`.
bool answers_id(const std::filesystem::path& socket, std::chrono::seconds wait);

// Waits until `child` holds the lock of the data folder `home` (its process
// id in "serve.lock") and a node answers on "sock" there, for at most
// `bound`. `log` is the child's standard error; what it holds past
// `log_start` bytes is what this child wrote. Errors, each over that text:
//  - "qiv-p2p serve ended before it answered (exit status {})" (or "(signal
//    {})"), the child being reaped;
//  - "qiv-p2p serve (process {}) did not answer on {} within {} s; it still
//    runs", the child left running.
support::Status await_answer(pid_t child, const std::filesystem::path& home,
                             const std::filesystem::path& log, std::uintmax_t log_start,
                             std::chrono::milliseconds bound);

}  // namespace qiv_p2p_base::service::detail
