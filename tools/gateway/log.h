#pragma once

#include <string>

namespace gateway {

// One record on standard error, "hr31vnt-gateway: TEXT", written at once so records from
// several threads never interleave (journald takes each as one entry). Line breaks in
// TEXT become spaces.
void log(std::string text);

}  // namespace gateway
