// 801 and 803: the status document, brought up to date, handed out as text or by address.
#include <cstring>
#include <mutex>
#include <string>

#include <json/writer.h>

#include "control/control_protocol.h"
#include "device/hr31vnt.h"

namespace control = hr31vnt::control;

namespace {

// The document's compact one-line text (ending in a newline): the form the host reads.
std::string compact_text(const Json::Value& document)
{
#pragma GCC diagnostic push
    // Some jsoncpp releases mark the compact writer deprecated; its output is the format required.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(document);
#pragma GCC diagnostic pop
}

}  // namespace

// The text goes into the output only whole; output_len tells the length either way.
int HR31VNT::document_text_request(const ControlRequest& request)
{
    GenJsonData();
    std::string text;
    {
        // A rebuild by another request may not run while the document is read.
        const std::lock_guard<std::mutex> lock(document_mutex);
        text = compact_text(status_document);
    }
    request.output_len = static_cast<int>(text.size());
    if (text.size() > control::output_room(request.output_cap)) return -1;
    std::memcpy(request.output, text.data(), text.size());
    return 0;
}

// The address of the live document, in as many bytes as a pointer has.
int HR31VNT::document_reference_request(const ControlRequest& request)
{
    GenJsonData();
    const Json::Value* const address = &status_document;
    request.output_len = static_cast<int>(sizeof address);
    if (control::output_room(request.output_cap) < sizeof address) return -1;
    std::memcpy(request.output, &address, sizeof address);
    return 0;
}
