// The endpoint hooks live beside the socket, which keeps the list for the
// endpoint (see its header).
#pragma once

#include "varrow/socket/hooks.h"
