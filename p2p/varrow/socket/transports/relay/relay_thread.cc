#include "varrow/socket/transports/relay/relay_thread.h"

#include <thread>

#include <boost/asio/post.hpp>

namespace varrow::socket::transports::relay {

RelayThread::RelayThread() {
  std::thread([loop = loop_] {
    // Until the owner's drop stops it; then what is still under way gets
    // the bound to end.
    loop->io.run();
    loop->io.restart();
    loop->io.run_for(loop->drain);
    // A task that never ends (a read nobody cancels) is dropped here with
    // the loop, on this thread.
  }).detach();
}

RelayThread::~RelayThread() {
  // The work guard is let go on the thread itself; the drain bound, set
  // before, is read there after this.
  boost::asio::post(loop_->io, [loop = loop_.get()] {
    loop->work.reset();
    loop->io.stop();
  });
}

}  // namespace varrow::socket::transports::relay
