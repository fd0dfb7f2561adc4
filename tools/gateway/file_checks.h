#pragma once
// Whether a file or folder can be used as the gateway uses it, found out before it runs:
// each check makes and changes nothing, and gives why not as a text to follow a key
// ("cannot make /srv/history: /srv is no folder"), or nothing when it can.

#include <optional>
#include <string>

namespace gateway {

// A folder the gateway writes files in. `make`: a missing one is made, with the folders
// above it that are missing, as the history's is; else it must be there.
enum class MakeFolder { no, yes };
std::optional<std::string> folder_fault(const std::string& folder, MakeFolder make);

// A file the gateway appends to, made when missing, and sets aside beside itself (the
// audit): the file writable, its folder too.
std::optional<std::string> appendable_fault(const std::string& file);

// A folder whose files the gateway reads.
std::optional<std::string> readable_folder_fault(const std::string& folder);

}  // namespace gateway
