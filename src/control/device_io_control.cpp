#include <iostream>

#include "device/hr31vnt.h"

int HR31VNT::DeviceIoControl(int code, const void* input, int input_len, void* output,
                             int output_cap, int& output_len)
{
    std::cout << "HR31VNT::DeviceIoControl " << code << std::endl;
    return QDXVDevice::DeviceIoControl(code, input, input_len, output, output_cap, output_len);
}
