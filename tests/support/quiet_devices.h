#pragma once
// A test of units polled in its own process: the devices' diagnostic lines are kept off
// the test's output, but not what the test itself reported there when it failed.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "processes.h"
#include "stdout_capture.h"

namespace testing_support {

class QuietDevices : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!HasFailure()) return;
        for (const std::string& line : lines_of(quiet.text()))
            if (line.rfind("rvSize is ", 0) != 0 && line.rfind("HR31VNT::", 0) != 0 &&
                line.rfind("InitSetting ", 0) != 0)
                std::cerr << line << '\n';
    }

    StdoutCapture quiet;
};

}  // namespace testing_support
