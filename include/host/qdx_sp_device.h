#pragma once

#include "host/host_api.h"
#include "host/qdx_vdevice.h"

// Parity of a serial frame sent with SendParityData.
enum class EnumParity { None, Even, Odd, Mark, Space };

// A device on one of the controller's serial ports. It has no data members of its own.
class HOST_API QDXSPDevice : public QDXVDevice {
public:
    QDXSPDevice();
    ~QDXSPDevice() override;

    // Promise: ends the exchange in progress on the port; the next request may be sent.
    int Reset() override;
    // Promise: sets device_id to `id`, then calls InitSetting(config) and returns its result.
    int Init(std::weak_ptr<QDXController> controller, unsigned int id,
             const Json::Value& config) override;

    // Promise: the host's bookkeeping at the start of a poll; changes nothing the device owns.
    virtual int RefreshStatus();
    // Promise: the host's handler of raw bytes received on the port.
    virtual int process(unsigned char* data, unsigned int len) = 0;
    // Promise: true while an exchange started on the port has not been ended by Reset.
    virtual bool IsProcessing();
    // Promise: true when the port has given no answer for longer than the host tolerates.
    virtual bool IsStalled();
    // Promise: queues raw bytes for the port; the plug-in never calls it.
    virtual int SendData(const unsigned char* data, unsigned int len);
    // Promise: queues raw bytes with the given parity; the plug-in never calls it.
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    // Promise: makes sure the port is open; requests queued afterwards go out on it.
    virtual int OpenPort();
    // Promise: closes the port; the plug-in never calls it.
    virtual int ClosePort();
};
