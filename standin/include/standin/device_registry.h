#pragma once

#include <memory>
#include <mutex>

#include "standin/host_settings.h"

class QDXVDevice;

namespace standin {

class DeviceHost;
class ModbusMaster;

// The stand-in's own state of each device, kept beside the device objects and never in
// them: the controller's classes hold only the members its contract names, so a plug-in
// has the same size and shape whichever host loads it. Entries are keyed by the device's
// address, made by attach() (or the first host call that needs one) and dropped when the
// device is destroyed, so a later device at the same address starts unattached. Every
// function may be called from any thread.

// The DeviceHost that serves `device`, or nullptr.
DeviceHost* host_of(const QDXVDevice& device);

// The ModbusMaster that serves `device`, or nullptr.
ModbusMaster* master_of(const QDXVDevice& device);

// Whether an exchange started on the device's port (RefreshStatus) has not yet been
// ended by Reset.
bool exchange_in_progress(const QDXVDevice& device);
void set_exchange_in_progress(const QDXVDevice& device, bool in_progress);

// The host keys SPModbus::InitSetting last accepted for `device` (its slave address on
// the line); the defaults before that.
HostSettings host_settings(const QDXVDevice& device);
void keep_host_settings(const QDXVDevice& device, const HostSettings& settings);

// Records who serves `device`; either may be null. Used by attach().
void register_device(const QDXVDevice& device, DeviceHost* host, ModbusMaster* master);

// Drops everything kept for `device`. Called when the device is destroyed.
void forget_device(const QDXVDevice& device);

// The host never calls one device from two threads at once. Whoever in the stand-in calls
// into a device holds its turn for the length of the call: a second thread waits until
// the first is done. The same thread may take a turn it already holds (a response
// delivered while its exchange runs), so a turn never deadlocks on itself.
class DeviceTurn {
public:
    explicit DeviceTurn(const QDXVDevice& device);

    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;

private:
    // Shared with the registry entry, so the lock outlives a device destroyed in its turn.
    std::shared_ptr<std::recursive_mutex> calls_;
    std::lock_guard<std::recursive_mutex> held_;
};

}  // namespace standin
