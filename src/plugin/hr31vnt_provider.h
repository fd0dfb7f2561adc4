#pragma once

#include "host/provider.h"

// Makes one HR31VNT device per call; the caller owns it.
class HR31VNTProvider : public QDXSPDeviceProvider {
public:
    ~HR31VNTProvider() override {}
    QDXSPDevice* create() const override;
};
