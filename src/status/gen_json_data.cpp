#include "device/hr31vnt.h"

void HR31VNT::GenJsonData() {}
