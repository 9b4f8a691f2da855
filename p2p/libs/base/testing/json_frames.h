// Test helper: a guest's end of a guest stream, whatever carries it: whole
// frames of JSON (join.h's framing) both ways, every wait bounded.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/join.h"
#include "base/streams.h"
#include "support/async/timeout.h"

namespace qiv_p2p_base::testing {

inline constexpr std::chrono::seconds kFrameBound{30};

// The next frame as JSON (discarded when it is not JSON); a text saying why
// when none came within `bound`.
inline Task<nlohmann::json> next_json(RecvStream& recv, std::chrono::seconds bound = kFrameBound) {
  auto frame = co_await support::async::timeout(bound, join::read_frame(recv, 1 << 20));
  if (!frame) co_return nlohmann::json("no frame: " + frame.error().to_string());
  co_return nlohmann::json::parse(frame->begin(), frame->end(), nullptr, false);
}

// Writes `text` as one frame; whether it went within the bound.
inline Task<bool> say_frame(SendStream& send, std::string text) {
  auto wrote = co_await support::async::timeout(kFrameBound, join::write_frame(send, text));
  co_return wrote.has_value();
}

}  // namespace qiv_p2p_base::testing
