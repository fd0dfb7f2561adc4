#pragma once
// What makes a file just made or renamed into place outlive a power cut: its folder
// synced, as the file alone does not record its name.

#include <string>

namespace tools {

// Syncs the folder of `path` (".", without one); false, errno set, when it cannot be. It
// leaves errno as it was when it succeeds.
bool sync_folder(const std::string& path);

}  // namespace tools
