/*
 * Turns the options into command line arguments for the relay's launcher and keeps either the
 * running process or the reason it did not start.
 */
#include "serve/testing/test_relay.h"

#include <vector>

namespace qiv_p2p::serve::testing {

using varrow::socket::transports::relay::testing::RelayProcess;

TestRelay::TestRelay(Options options) {
  RelayProcess::Options o;
  if (options.access_port) o.args = {"--access", "http://127.0.0.1:" + std::to_string(*options.access_port) + "/"};
  // Appends, so it must follow the assignment above, which replaces the whole list.
  if (options.report_answers) {
    for (const char* a : {"--qad-port", "7842", "--portal-port", "80"}) o.args.push_back(a);
  }
  auto started = RelayProcess::start(std::move(o));
  if (!started) {
    failure_ = started.error().to_string();
    return;
  }
  process_ = std::move(*started);
  url_ = process_->url();
}

void TestRelay::stop() {
  // Does nothing when the start failed; `url_` keeps its value afterwards.
  if (process_) process_->stop();
}

}  // namespace qiv_p2p::serve::testing
