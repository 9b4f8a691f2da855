/*
 * Makes one pool on first use; C++ guards concurrent first calls.
 */
#include "host/page_work.h"

namespace qiv_p2p::host {

boost::asio::thread_pool& page_workers() {
  static boost::asio::thread_pool workers(2);
  return workers;
}

}  // namespace qiv_p2p::host
