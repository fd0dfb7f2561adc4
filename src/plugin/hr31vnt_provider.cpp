/*
 * Builds the device here, so the provider's header needs no HR31VNT definition.
 */
#include "plugin/hr31vnt_provider.h"

#include "device/hr31vnt.h"

QDXSPDevice* HR31VNTProvider::create() const { return new HR31VNT(); }
