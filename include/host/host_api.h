#pragma once

// Every class and function of the host framework keeps default visibility, so a
// plug-in compiled with hidden visibility still resolves them from the loading process.
#define HOST_API __attribute__((visibility("default")))

// The host classes' string members and the strings in their signatures are libstdc++'s
// C++11 std::string (std::__cxx11::basic_string, GCC 5.1 on), the one the controller's
// framework is built with; the older copy-on-write string has another layout and other
// symbol names. Plug-ins therefore need libstdc++ from GCC 5.1 on, and must not be built
// with the old string.
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error "the host classes use the C++11 std::string: build without _GLIBCXX_USE_CXX11_ABI=0"
#endif
