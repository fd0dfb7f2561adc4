#pragma once

#include <vector>

#include <json/forwards.h>

#include "host/rule_value.h"
#include "modbus_line/line_settings.h"

class QDXVDevice;
class QDXSPDevice;
class SPModbus;

namespace standin {

// The host's side of one device: the framework's base-class bodies carry out their
// work here. The defaults do what a host without publication or history would do.
class DeviceHost {
public:
    virtual ~DeviceHost() = default;

    virtual void refresh_status(QDXSPDevice& /*device*/) {}
    virtual void open_port(QDXSPDevice& /*device*/) {}
    virtual void reset(QDXSPDevice& /*device*/) {}
    virtual void send_sp(QDXVDevice& /*device*/, int /*id*/, const unsigned char* /*data*/,
                         unsigned int /*len*/, bool /*urgent*/)
    {
    }
    virtual void save_history(QDXVDevice& /*device*/, const unsigned char* /*data*/,
                              unsigned int /*len*/)
    {
    }
    virtual bool batch_check_threshold(QDXVDevice& /*device*/, std::vector<rule_value>& /*rules*/)
    {
        return false;
    }
    virtual int device_io_control(QDXVDevice& /*device*/, int /*code*/, const void* /*input*/,
                                  int /*input_len*/, void* /*output*/, int /*output_cap*/,
                                  int& /*output_len*/)
    {
        return 0;
    }
    virtual int init_setting(SPModbus& /*device*/, const Json::Value& /*config*/) { return 0; }
    // The addresses a device on this host's line may have (its host key "slave").
    virtual modbus_line::AddressRange addresses() const { return modbus_line::rtu_slaves; }
};

}  // namespace standin
