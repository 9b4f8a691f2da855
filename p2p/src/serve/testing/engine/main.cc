// stand-in-engine SOCKET: a stand-in for the local agent engine, listening
// on the Unix socket SOCKET. Every question that an engine ask puts to it
// is answered at once with "answer to: " and the question, in a thread
// named after the ask. Prints "ready" once it listens, then one JSON line
// per finished connection: {"lines": what came before the WebSocket
// upgrade (the caller line), "upgrade": the request head, "messages"}.
// Runs until it is killed.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "base/testing/stand_in_engine.h"

namespace {

using nlohmann::json;
using qiv_p2p_base::testing::Frame;
using qiv_p2p_base::testing::StandInEngine;

struct Agent {
  std::mutex mutex;
  std::string thread;
  std::string question;

  StandInEngine::Script script() {
    return [this](const json& request) {
      std::lock_guard lock(mutex);
      const std::string tag = request.value("tag", "");
      const json& payload = request.contains("payload") ? request["payload"] : json(nullptr);
      json value = nullptr;
      if (tag == "server.getConfig") {
        value = {{"cwd", "/home/engine"}};
      } else if (tag == "orchestration.launchThread" && payload.is_object()) {
        thread = payload.value("threadId", "");
        question = payload.contains("initialMessage")
                       ? payload["initialMessage"].value("text", "")
                       : std::string();
        value = json::object();
      } else if (tag == "orchestration.listThreads") {
        value = {{"threads",
                  {{{"id", thread}, {"activity", "idle"}, {"lastText", "answer to: " + question}}}}};
      } else if (tag == "orchestration.getThreadProjection") {
        value = {{"messages", {{{"role", "assistant"}, {"text", "answer to: " + question}}}}};
      }
      return std::vector<Frame>{StandInEngine::exit_for(request, StandInEngine::success(value))};
    };
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stand-in-engine SOCKET\n");
    return 2;
  }
  try {
    Agent agent;
    StandInEngine engine(agent.script());
    engine.listen_unix(argv[1]);
    std::cout << "ready" << std::endl;
    for (std::size_t shown = 0;;) {
      auto done = engine.wait_done(shown + 1);
      for (; shown < done.size(); ++shown) {
        const auto& seen = done[shown];
        json line = {{"lines", seen.lines}, {"upgrade", seen.upgrade}, {"messages", seen.messages}};
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in-engine: %s\n", e.what());
    return 1;
  }
}
