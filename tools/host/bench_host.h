#pragma once

#include <string>
#include <vector>

#include "standin/device_host.h"

namespace host_tool {

// The host side of the tool's one device: it keeps the record of the last publication
// and appends every history record, raw, to the history file when one is given.
class BenchHost : public standin::DeviceHost {
public:
    BenchHost() = default;
    ~BenchHost() override;
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    // Appends history records to `path` from now on. Throws std::runtime_error when the
    // file cannot be opened.
    void open_history(const std::string& path);

    void send_sp(QDXVDevice& device, int id, const unsigned char* data, unsigned int len,
                 bool urgent) override;
    void save_history(QDXVDevice& device, const unsigned char* data, unsigned int len) override;

    // Forgets the last publication.
    void clear_publication() { published.clear(); }

    std::vector<unsigned char> published;  // the record of the last SendSP, if any since clear
    std::size_t history_records = 0;
    std::string history_error;             // why a history record could not be written

private:
    int history_fd_ = -1;
    std::string history_path_;
};

}  // namespace host_tool
