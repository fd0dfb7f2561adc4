#pragma once

namespace tools {

// What a device is given when neither the command line nor the configuration says: its
// configuration, and the ids of a line's devices, counted from the first.
constexpr char default_plugin_config[] = R"({"appSetting":{"b_mode":1}})";
constexpr unsigned first_device_id = 1;

}  // namespace tools
