// Bodies of the framework classes that only the host has. Each forwards to the
// device's DeviceHost (or its Modbus master), so a test or a bench tool decides
// what the host does. Which host and master serve a device, whether its exchange is in
// progress and the host keys it was configured with are kept in the device registry: the
// objects hold none of it.
#include <optional>

#include <json/value.h>

#include "host/qdx_controller.h"
#include "host/qdx_sp_device.h"
#include "host/qdx_vdevice.h"
#include "host/sp_modbus.h"
#include "host/vdevice_interface.h"
#include "standin/device_host.h"
#include "standin/device_registry.h"
#include "standin/host_settings.h"
#include "standin/modbus_master.h"

QDXController::~QDXController() = default;

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

QDXVDevice::QDXVDevice() = default;
// The registry's entry goes with the device, so another device later built at the same
// address starts unattached.
QDXVDevice::~QDXVDevice() { standin::forget_device(*this); }

int QDXVDevice::DeviceIoControl(int code, const void* input, int input_len, void* output,
                                int output_cap, int& output_len)
{
    standin::DeviceHost* host = standin::host_of(*this);
    if (host == nullptr) return 0;
    return host->device_io_control(*this, code, input, input_len, output, output_cap,
                                   output_len);
}

int QDXVDevice::InitV(QDXVDevice* /*parent*/, unsigned int id, const Json::Value& config)
{
    device_id = id;
    return InitSetting(config);
}

bool QDXVDevice::IsSupportDevice(const std::string& type) const { return type == DeviceType(); }

int QDXVDevice::SendSP(int id, const unsigned char* data, unsigned int len, bool urgent)
{
    if (standin::DeviceHost* host = standin::host_of(*this))
        host->send_sp(*this, id, data, len, urgent);
    return 0;
}

int QDXVDevice::SendDelayData(int /*id*/) { return 0; }
int QDXVDevice::SendDoData(int /*channel*/, char /*value*/) { return 0; }
int QDXVDevice::ReadDi(int /*channel*/) { return 0; }
float QDXVDevice::ReadAi(int /*channel*/) { return 0.0f; }
float QDXVDevice::Get_SP_Value(unsigned int /*signal*/, const std::string& /*name*/) { return 0.0f; }

int QDXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    if (standin::DeviceHost* host = standin::host_of(*this)) host->save_history(*this, data, len);
    return 0;
}

bool QDXVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules)
{
    standin::DeviceHost* host = standin::host_of(*this);
    return host != nullptr && host->batch_check_threshold(*this, rules);
}

QDXSPDevice::QDXSPDevice() = default;
QDXSPDevice::~QDXSPDevice() = default;

int QDXSPDevice::Reset()
{
    standin::set_exchange_in_progress(*this, false);
    if (standin::DeviceHost* host = standin::host_of(*this)) host->reset(*this);
    return 0;
}

int QDXSPDevice::Init(std::weak_ptr<QDXController> /*controller*/, unsigned int id,
                      const Json::Value& config)
{
    device_id = id;
    return InitSetting(config);
}

int QDXSPDevice::RefreshStatus()
{
    standin::set_exchange_in_progress(*this, true);
    if (standin::DeviceHost* host = standin::host_of(*this)) host->refresh_status(*this);
    return 0;
}

bool QDXSPDevice::IsProcessing() { return standin::exchange_in_progress(*this); }
bool QDXSPDevice::IsStalled() { return false; }
int QDXSPDevice::SendData(const unsigned char* /*data*/, unsigned int /*len*/) { return 0; }
int QDXSPDevice::SendParityData(const unsigned char* /*data*/, unsigned int /*len*/,
                                EnumParity /*parity*/)
{
    return 0;
}

int QDXSPDevice::OpenPort()
{
    if (standin::DeviceHost* host = standin::host_of(*this)) host->open_port(*this);
    return 0;
}

int QDXSPDevice::ClosePort() { return 0; }

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

// The host's own keys (the slave address); a configuration whose keys the host cannot
// use is refused with -1 before the host side sees it.
int SPModbus::InitSetting(const Json::Value& config)
{
    standin::DeviceHost* host = standin::host_of(*this);
    const std::optional<standin::HostSettings> settings = standin::read_host_settings(
        config, host == nullptr ? modbus_line::rtu_slaves : host->addresses());
    if (!settings) return -1;
    standin::keep_host_settings(*this, *settings);
    return host == nullptr ? 0 : host->init_setting(*this, config);
}

// The stand-in host reads the port through its Modbus master, never as raw bytes.
int SPModbus::process(unsigned char* /*data*/, unsigned int /*len*/) { return -1; }

namespace {

// The request as `device` hands it over, with its current_tab beside it.
standin::QueuedRequest make_request(SPModbus& device, modbus_line::ModbusFunction function,
                                    int address, int count)
{
    standin::QueuedRequest queued;
    queued.device = &device;
    queued.request.function = function;
    queued.request.address = address;
    queued.request.count = count;
    queued.tab = device.current_tab;
    return queued;
}

}  // namespace

int SPModbus::modbus_read_registers(int first, int count)
{
    standin::ModbusMaster* master = standin::master_of(*this);
    if (master == nullptr) return -1;
    master->submit(make_request(*this, modbus_line::ModbusFunction::read_holding_registers,
                                first, count));
    return 0;
}

int SPModbus::modbus_write_register(int reg, int value)
{
    standin::ModbusMaster* master = standin::master_of(*this);
    if (master == nullptr) return -1;
    auto queued =
        make_request(*this, modbus_line::ModbusFunction::write_single_register, reg, 1);
    queued.request.values.push_back(value);
    master->submit(std::move(queued));
    return 0;
}

int SPModbus::modbus_write_registers(int first, int count, const unsigned short* words)
{
    standin::ModbusMaster* master = standin::master_of(*this);
    if (master == nullptr) return -1;
    auto queued =
        make_request(*this, modbus_line::ModbusFunction::write_multiple_registers, first, count);
    if (count > 0) queued.request.values.assign(words, words + count);
    master->submit(std::move(queued));
    return 0;
}
