#pragma once

#include <string>

namespace gateway {

// One record on standard error, "PROGRAM: TEXT", written at once so records from
// several threads never interleave (journald takes each as one entry). Line breaks in
// TEXT become spaces.
void log(std::string text);

// The program each record names: "hr31vnt-gateway" unless another program that serves
// with the same doors says otherwise, once, before its threads start. `program` lives as
// long as the process.
void log_as(const char* program);

}  // namespace gateway
