// The endpoint's relay map is the relay transport's: one map, shared by the
// transport and the endpoint's relay operations (see its header).
#pragma once

#include "varrow/socket/transports/relay/relay_map.h"
