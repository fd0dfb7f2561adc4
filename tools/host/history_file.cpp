#include "history_file.h"

#include <iostream>
#include <stdexcept>

#include "device/hr31vnt_data.h"

namespace host_tool {

HistoryFile::HistoryFile() : file_(sizeof(HR31VNT_Data_t)) {}

void HistoryFile::open(const std::string& path)
{
    if (!file_.open(path)) throw std::runtime_error(file_.error);
    if (file_.cut_bytes() > 0) std::cerr << "hr31vnt-host: " << file_.cut_text() << '\n';
}

void HistoryFile::append(const unsigned char* data, unsigned int len)
{
    if (!file_.is_open()) return;
    if (!file_.append(data, len) && error.empty()) error = file_.error;
}

}  // namespace host_tool
