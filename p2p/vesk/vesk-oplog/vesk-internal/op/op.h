// `Op`: one edit of one container as the op log keeps it: the counter of its
// first atom, the container's arena handle and the content. An op covers
// the counters counter .. counter + atom length - 1 of its change's peer.
//
// A value type (copies share the content's shared parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk-common/id.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/op/content.h"

namespace vesk_internal {

struct Op {
  Counter counter = 0;
  ContainerIdx container;
  InnerContent content;

  std::size_t atom_len() const { return content.atom_len(); }
  // The counter one past the op's last atom.
  std::int64_t ctr_end() const { return std::int64_t{counter} + static_cast<std::int64_t>(atom_len()); }
  // Atoms [from, to): from < to <= atom length, else the program stops.
  Op slice(std::size_t from, std::size_t to) const;
  // "Op { counter: 0, container: ContainerIdx(Text 0), content: List(...) }"
  std::string debug() const;
};

}  // namespace vesk_internal
