#pragma once
// A small file (a configuration, a token file, a page) read whole.

#include <string>

namespace tools {

// The bytes of the file at `path` into `bytes`; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& bytes);

}  // namespace tools
