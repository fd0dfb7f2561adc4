#include "history_file.h"

#include <stdexcept>

namespace host_tool {

void HistoryFile::open(const std::string& path)
{
    if (!file_.open(path)) throw std::runtime_error(file_.error);
}

void HistoryFile::append(const unsigned char* data, unsigned int len)
{
    if (!file_.is_open()) return;
    if (!file_.append(data, len) && error.empty()) error = file_.error;
}

}  // namespace host_tool
