#pragma once

// Every class and function of the host framework keeps default visibility, so a
// plug-in compiled with hidden visibility still resolves them from the loading process.
#define HOST_API __attribute__((visibility("default")))
