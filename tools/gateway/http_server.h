#pragma once
// The HTTP server under the name it had before it moved to http/: config.h and
// http_config.h still include it so. Include "http/server.h" (or "http/settings.h" for the
// limits and the certificate alone) instead.
#include "http/server.h"
