#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "device/diagnostic_line.h"
#include "host/qdx_vdevice.h"
#include "host/ttime.h"

namespace uni_data_detail {

// The member `key` of `object` when it exists and is not null; a value that is not an
// object has no members.
inline const Json::Value* present_member(const Json::Value& object, const char* key)
{
    if (!object.isObject()) return nullptr;
    const Json::Value* member = object.find(key, key + std::strlen(key));
    return member != nullptr && !member->isNull() ? member : nullptr;
}

// The integer a text begins with (leading blanks and a sign allowed, 0 when it begins
// with no digit), held to the range of int so that no text overflows it.
inline std::int32_t leading_integer(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace uni_data_detail

// A device that mirrors its unit into one fixed record of type Record, publishes it
// under DataIdentifier after every cycle, and keeps a status document built from it.
// Base is the host's device class the record is acquired through.
template <typename Record, typename Base, int DataIdentifier>
class UniDataDevice : public Base {
public:
    using Base::LoadFromCache;

    UniDataDevice() = default;
    ~UniDataDevice() override = default;

    // Takes a record image kept by the host and completes a cycle with it.
    bool LoadFromCache(const unsigned char* data, int len) override
    {
        if (data == nullptr || len != static_cast<int>(sizeof(Record))) return false;
        std::memcpy(&record, data, sizeof(Record));
        this->data_ready = true;
        RoundDone();
        return true;
    }

    // Stamps the record, publishes it, runs the threshold checks and stores it in the history.
    void RoundDone() override
    {
        this->data_ready = true;
        this->last_update = boost::posix_time::second_clock::local_time();
        ++completed_cycles;
        record.update_time = get_ttime(this->last_update);
        const auto* image = reinterpret_cast<const unsigned char*>(&record);
        this->QDXVDevice::SendSP(DataIdentifier, image, sizeof(Record), false);
        this->Reset();
        this->cycle_state = 1;
        this->threshold_alarm = false;
        RunCheckThreshold();
        hr31vnt::print_line("rvSize is ", this->rule_values.size());
        const bool alarm = this->DoBatchCheckThreshold(this->rule_values);
        this->threshold_alarm = alarm || this->threshold_alarm;
        this->SaveDeviceHistory(image, sizeof(Record));
        this->rule_values.clear();
    }

    int InitSetting(const Json::Value& config) override
    {
        using uni_data_detail::present_member;
        record.device_id = this->device_id;

        const Json::Value* app = present_member(config, "appSetting");
        if (const Json::Value* mode = app != nullptr ? present_member(*app, "b_mode") : nullptr) {
            b_mode_ = uni_data_detail::leading_integer(mode->asString());
            // A copy: the packed record's field may sit at an odd address, where no reference
            // may bind to it.
            const std::uint32_t record_device_id = record.device_id;
            hr31vnt::print_line("InitSetting ", record_device_id, " b_mode_:", b_mode_);
        }

        if (b_mode_ == 3) {
            hr31vnt::print_line("here 1");
            if (const Json::Value* thresholds = present_member(config, "thresholdSetting")) {
                hr31vnt::print_line("here 2");
                // Only an object has threshold members; any other form visits none.
                if (thresholds->isObject())
                    for (auto it = thresholds->begin(); it != thresholds->end(); ++it)
                        read_threshold(it.name(), *it);
            }
        }
        return Base::InitSetting(config);
    }

    // The device's own threshold rules, appended to rule_values before the host's check.
    virtual void RunCheckThreshold() {}

    // Brings status_document up to date with the record.
    virtual void GenJsonData() {}

    Record record{};
    std::int32_t b_mode_ = 1;
    std::map<std::string, std::string> alarm_id_map;
    std::map<std::string, std::string> signal_name_map;
    boost::posix_time::ptime last_document_time;
    std::mutex document_mutex;
    Json::Value status_document;
    // Completed cycles, cache loads included, and their number at the last document build.
    // last_update counts whole seconds and cannot tell two cycles of one second apart.
    std::uint64_t completed_cycles = 0;
    std::uint64_t document_cycles = 0;

private:
    // One member of "thresholdSetting": its signal name and its alarm identifier text
    // "NMAlarmID;ID;SignalNumber;".
    void read_threshold(const std::string& key, const Json::Value& setting)
    {
        using uni_data_detail::present_member;
        hr31vnt::print_line("here ", key);
        if (!setting.isObject()) return;

        if (const Json::Value* name = present_member(setting, "SignalName"))
            signal_name_map[key] = name->asString();

        const char* const alarm_id_fields[] = {"NMAlarmID", "ID", "SignalNumber"};
        std::string alarm_id;
        for (const char* field : alarm_id_fields) {
            if (const Json::Value* value = present_member(setting, field))
                alarm_id += value->asString();
            else
                hr31vnt::print_line(this->device_id, ' ', field, " is missing");
            alarm_id += ';';
        }
        hr31vnt::print_line("mobile:", key, ':', alarm_id, " level:", this->threshold_levels[key],
                            " value:", this->threshold_values[key]);
        alarm_id_map[key] = alarm_id;
    }
};
