// The taking side of the versions exchange "brannoc/versions/1" (format in
// p2p/libs/p2p-versions/EXCHANGE.md): another of the owner's devices offers
// a kept folder, this device says which versions it holds, writes the
// objects that come into its store on a thread of its own and merges the
// offered head into its copy of the folder, answering with the outcome.
//
// Each stream of the connection is one exchange, run as a task of its own,
// so that a device giving several folders at once is never held up by one
// of them, but for the bytes of objects they hold between reading and
// writing: all of one device's exchanges together hold at most a largest
// object and a queue's worth (576 MiB), and wait for their own earlier
// objects to be written beyond that. Store steps run on the blocking pool
// under the store lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serve/answer/device_bytes.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The answer of the protocol (the connection task admits own devices only):
// takes every stream the device opens until the connection ends, four
// exchanges at a time. The objects' bytes are taken from the node's one
// table of devices' shares, or from `shares` when given.
Task<support::Status> answer_versions(std::shared_ptr<Service> node,
                                      varrow::endpoint::Connection connection, std::string peer);
Task<support::Status> answer_versions(std::shared_ptr<Service> node,
                                      varrow::endpoint::Connection connection, std::string peer,
                                      DeviceBytes shares);

// One exchange on one stream; `from` is the giving device's name. Every
// failure is logged ("versions from {from}: {error}") and answered on the
// stream as an error line.
Task<void> take(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                std::int64_t stream, std::string from, DeviceBytes shares);

}  // namespace qiv_p2p::serve
