// Entry of qiv-p2p: fixes the start instant of the log stamps, switches on
// structured diagnostics when QIV_LOG asks for them (before the command word
// is read, so it covers every command), and runs the command line.
#include <string>
#include <vector>

#include "base/stamp.h"
#include "main/command_line.h"
#include "support/log.h"

// The program's allocator is jemalloc, linked in by its build (the
// sanitizer builds keep the sanitizer's, and ignore these settings).
// - One arena for the node's two dozen threads, which mostly wait on the
//   network: with an arena per thread each one kept the freed blocks of the
//   largest transfer or import it had served yet (under glibc: 50 to 60 MiB
//   free beside 15 to 25 MiB in use after ten minutes of mixed work), and
//   sharing one left the time of `id` and the work done as they were.
// - Each thread keeps freed blocks of at most 4 KiB for itself (the
//   default is 32 KiB): under the soak's work the threads' caches held 4
//   to 6.6 MiB beside about 18 MiB in use.
// - Blocks over 128 KiB (buffers of transfers, compressors, the store's
//   page lists) come from the allocator's arena for large blocks, apart
//   from the small blocks that stay.
// - Pages freed go back to the system after a second, by a thread of the
//   allocator's own rather than in the next caller's allocation. Under
//   glibc the pages a note's save freed stayed resident among the blocks
//   the rest of the node made meanwhile, and a node kept alive under edits
//   rose with its notes' age; the notes' work and the blocking pools' now
//   have arenas of their own (support/heap.h).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache_max:4096,oversize_threshold:131072,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "background_thread:true";
}

int main(int argc, char** argv) {
  qiv_p2p_base::stamp::fix_start();
  support::log::install_from_env();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  qiv_p2p::Terminal terminal = qiv_p2p::standard_terminal();
  return qiv_p2p::run(words, terminal);
}
