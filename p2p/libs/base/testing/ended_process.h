// Test helper: the id of a process that has ended and been reaped, as a
// killed writer's id is once it is gone.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qiv_p2p_base::testing {

inline pid_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace qiv_p2p_base::testing
