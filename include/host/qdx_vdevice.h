#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/forwards.h>

#include "host/host_api.h"
#include "host/qdx_controller.h"
#include "host/rule_value.h"
#include "host/vdevice_interface.h"

// A virtual device of the framework: publication, history and thresholds.
class HOST_API QDXVDevice : public VDeviceInterface {
public:
    QDXVDevice();
    ~QDXVDevice() override;

    // Promise: the host's own handling of a control request; its result is final.
    int DeviceIoControl(int code, const void* input, int input_len, void* output, int output_cap,
                        int& output_len) override;

    // Promise: ends the exchange in progress; the device may start the next one.
    virtual int Reset() = 0;
    // Promise: prepares a child device of `parent`; the plug-in never calls it.
    virtual int InitV(QDXVDevice* parent, unsigned int id, const Json::Value& config);
    // Promise: sets device_id to `id`, then configures the device through InitSetting.
    virtual int Init(std::weak_ptr<QDXController> controller, unsigned int id,
                     const Json::Value& config) = 0;
    // Promise: reads the host's own keys of the configuration; its result is final.
    virtual int InitSetting(const Json::Value& config) = 0;
    // Promise: true when `type` names this device's type.
    virtual bool IsSupportDevice(const std::string& type) const;

    virtual std::shared_ptr<QDXVDevice> GetChildVDevice(unsigned int /*id*/)
    {
        return std::shared_ptr<QDXVDevice>();
    }
    virtual std::vector<std::shared_ptr<QDXVDevice>> GetAllChildVDevices()
    {
        return std::vector<std::shared_ptr<QDXVDevice>>();
    }

    // Promise: publishes `len` bytes under data identifier `id`; the bytes are copied.
    virtual int SendSP(int id, const unsigned char* data, unsigned int len, bool urgent);
    // Promise: the host's delayed publication; the plug-in never calls it.
    virtual int SendDelayData(int id);
    // Promise: drives a digital output of the controller; the plug-in never calls it.
    virtual int SendDoData(int channel, char value);
    // Promise: reads a digital input of the controller; the plug-in never calls it.
    virtual int ReadDi(int channel);
    // Promise: reads an analog input of the controller; the plug-in never calls it.
    virtual float ReadAi(int channel);
    // Promise: the host's own value lookup; the plug-in never calls it.
    virtual float Get_SP_Value(unsigned int signal, const std::string& name);

    // Promise: appends `len` bytes to the device history; the bytes are copied.
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    // Promise: checks `rules` against the host's thresholds; true when a threshold alarm stands.
    // The parameter is a non-const reference in the host's signature, and the plug-in's
    // reference to this symbol is mangled with it.
    bool DoBatchCheckThreshold(std::vector<rule_value>& rules);

    // The controller's members, in its order; nothing else may be added (see host_api.h).
    bool data_ready = false;
    boost::posix_time::ptime last_update;  // not-a-date-time until the first cycle
    std::vector<rule_value> rule_values;  // left empty by the host (see rule_value.h)
    bool threshold_alarm = false;
    std::uint16_t cycle_state = 0;
    std::map<std::string, int> threshold_levels;
    std::map<std::string, float> threshold_values;
};
