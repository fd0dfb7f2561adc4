#pragma once

// Every class and function of the host framework keeps default visibility, so a
// plug-in compiled with hidden visibility still resolves them from the loading process.
#define HOST_API __attribute__((visibility("default")))

// What a plug-in built against these headers bakes in about the controller's host
// framework, beyond the classes' operations and their order of virtual slots:
//
// - Layout. Each class holds exactly the data members declared here, in this order and
//   with these types (VDeviceInterface: device_id, device_type, use_controller_db;
//   QDXVDevice: data_ready ... threshold_values; QDXSPDevice: none; SPModbus:
//   current_tab, modbus_setting, baud_rate, rx_regs). The plug-in reads and writes them
//   at fixed offsets, and its own members start where SPModbus ends. A host that keeps
//   state of its own per device keeps it outside the device object.
// - Symbols the plug-in takes from the loading process (the reviewed list is
//   tests/plugin/host_symbols.txt):
//   - typeinfo for SPModbus: the class has out-of-line virtual functions, so its type
//     information lives in the host's library, and the device's own refers to it;
//   - the constructors and destructors of VDeviceInterface, QDXVDevice, QDXSPDevice and
//     SPModbus are out of line, in the host's library: the device's constructor and
//     destructor call SPModbus's, which build and destroy the rest of the host's part;
//   - QDXVDevice::DoBatchCheckThreshold takes a non-const std::vector<rule_value>&.
// - rule_value. The plug-in calls rule_values.size() and rule_values.clear(), compiled
//   with the size of rule_value as declared in rule_value.h, which need not be the
//   controller's. That is harmless while the host leaves the vector empty; the plug-in
//   itself appends no rule.
// - Threads. The host never calls one device from two threads at once: polling,
//   responses, control and document requests and cache loads of one device take turns.
//   The plug-in relies on it and takes no lock of its own outside the status document.
//
// The host classes' string members and the strings in their signatures are libstdc++'s
// C++11 std::string (std::__cxx11::basic_string, GCC 5.1 on), the one the controller's
// framework is built with; the older copy-on-write string has another layout and other
// symbol names. Plug-ins therefore need libstdc++ from GCC 5.1 on, and must not be built
// with the old string.
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error "the host classes use the C++11 std::string: build without _GLIBCXX_USE_CXX11_ABI=0"
#endif
