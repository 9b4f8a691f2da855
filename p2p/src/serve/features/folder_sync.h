// Folder sync with the owner's own devices: bringing one device up to date
// with one kept folder through the giving side of the versions exchange.
// Requests for the same (root, device) coalesce (one run at a time, and
// every request during a run is covered by exactly one more); each device's
// connection is kept between runs and reused while it stays open; a broken
// one is dialled afresh once. Each run ends with one log line unless
// nothing changed.
//
// Also the node's wiring of folder versions: the change signal, the
// keeping loop, the push of every saved folder to the devices reached now,
// and the catch-up's folder step.
//
// Thread-safety: sync_folder_soon and forget_folder_connection may be
// called from any thread; the kept connections sit behind a blocking mutex
// held only for a map operation.
#pragma once

#include <memory>
#include <string>

#include "serve/service.h"
#include "serve/tasks/catch_up.h"
#include "support/async/oneshot.h"

namespace qiv_p2p::serve {

// Starts or joins a run for (root, device id) and returns at once; the
// receiver yields whether the run that covers this request ended without an
// error. Only devices of the owner's devices file are ever given versions
// ("not one of the linked devices" otherwise).
support::async::OneshotReceiver<bool> sync_folder_soon(std::shared_ptr<Service> node,
                                                       std::string root, std::string device_id);

// An exchange's error that says its connection broke: the transport's
// connection error, or a message that names the connection.
bool broken_connection(const support::Error& error);

// Closes and forgets the device's kept connection, so the next run dials
// afresh (a catch-up starts this way).
void forget_folder_connection(const std::string& device_id);

// The catch-up's step: for an own device, a sync of every kept folder.
Task<void> folder_catch_up(std::shared_ptr<Service> node, std::string id, bool own,
                           CatchUpPass& pass);

// Registers the node's change signal with folder versions, starts the
// keeping loop and the task that offers every saved folder to the devices
// reached now. Once, from start_node.
void start_folder_versions(const std::shared_ptr<Service>& node);

}  // namespace qiv_p2p::serve
