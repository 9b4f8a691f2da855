// The histories fuzz-doc's op-log seeds come from: three peers editing a
// text and a map, with dependencies across peers, commit messages, dates
// and a change long enough to be cut into blocks. Their blocks as the
// store writes them, and their change-store images (complete, and shallow
// from a start version).
#pragma once

#include <vector>

#include "fuzz/mutate.h"

namespace vesk_fuzz {

std::vector<Bytes> history_blocks();
std::vector<Bytes> history_images();

}  // namespace vesk_fuzz
