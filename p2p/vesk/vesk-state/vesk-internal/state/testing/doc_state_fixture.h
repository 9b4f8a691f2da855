// Test fixture: a document state over its own arena and settings, edited by
// local ops of peer 1 whose counters and Lamports run on from 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "vesk-internal/state/doc_state.h"

namespace vesk_internal::testing {

struct DocStateFixture {
  SharedArena arena;
  Configure conf;
  std::shared_ptr<std::atomic<std::uint64_t>> peer =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  DocState state{arena, conf, peer};
  Counter counter = 0;

  ContainerIdx root(std::string_view name, vesk_common::ContainerType t) {
    return arena.register_container(ContainerID::new_root(name, t));
  }
  // One local op on `idx`, the next counters taken whether or not it applies.
  VeskResult<void> local(ContainerIdx idx, RawOpContent content) {
    Op op = arena.inner_convert_op(content, counter, idx);
    const RawOp raw{{1, static_cast<Lamport>(counter), counter}, idx, std::move(content)};
    counter += static_cast<Counter>(op.atom_len());
    return state.apply_local_op(raw, op);
  }
};

}  // namespace vesk_internal::testing
