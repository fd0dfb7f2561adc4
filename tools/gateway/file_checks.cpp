#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace gateway {
namespace {

std::string reason() { return std::strerror(errno); }

bool is_folder(const struct stat& info) { return S_ISDIR(info.st_mode); }

// The folder that holds `path`, made absolute so that a relative path has one too.
std::filesystem::path folder_of(const std::string& path)
{
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(path, failed).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();  // "a/b/"
    return absolute.parent_path();
}

}  // namespace

std::optional<std::string> folder_fault(const std::string& folder, MakeFolder make)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!is_folder(info)) return folder + " is no folder";
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return "cannot write in " + folder + ": " + reason();
        return std::nullopt;
    }
    if (make == MakeFolder::no || (errno != ENOENT && errno != ENOTDIR))
        return "cannot write in " + folder + ": " + reason();
    // The nearest one above that is there gets the new folders.
    std::filesystem::path above = folder_of(folder);
    while (::stat(above.c_str(), &info) != 0 && above.has_relative_path()) above = above.parent_path();
    if (!is_folder(info)) return "cannot make " + folder + ": " + above.string() + " is no folder";
    if (::access(above.c_str(), W_OK | X_OK) != 0) return "cannot make " + folder + ": " + reason();
    return std::nullopt;
}

std::optional<std::string> appendable_fault(const std::string& file)
{
    const std::string cannot = "cannot open " + file + ": ";
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        if (is_folder(info)) return cannot + std::strerror(EISDIR);
        if (::access(file.c_str(), W_OK) != 0) return cannot + reason();
    } else if (errno != ENOENT) {
        return cannot + reason();
    }
    if (::access(folder_of(file).c_str(), W_OK | X_OK) != 0) return cannot + reason();
    return std::nullopt;
}

std::optional<std::string> readable_folder_fault(const std::string& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return "cannot read " + folder + ": " + reason();
    if (!is_folder(info)) return folder + " is no folder";
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return "cannot read " + folder + ": " + reason();
    return std::nullopt;
}

}  // namespace gateway
