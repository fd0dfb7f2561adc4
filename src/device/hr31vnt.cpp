#include "device/hr31vnt.h"

#include <stdexcept>

HR31VNT::HR31VNT()
{
    device_type = "hr31vnt";
    baud_rate = 9600;
    modbus_setting = 1;
}

HR31VNT::~HR31VNT() = default;

int HR31VNT::InitSetting(const Json::Value& config)
{
    record.device_id = device_id;
    return UniDataDevice::InitSetting(config);
}

float HR31VNT::Get_Value(unsigned int /*signal*/, const std::string& /*name*/) const
{
    if (!data_ready) throw std::out_of_range("数据未就绪");
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const std::int64_t age = (now - last_update).total_seconds();
    if (age >= 61) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}

// The device has no threshold rules of its own; the host's batch check judges alone.
void HR31VNT::RunCheckThreshold() {}
