#pragma once
// What the platform tells about the device itself.

#include <string>

namespace orvil::platform {

// The hardware identifier: the machine field of uname ("x86_64", "aarch64", "iPhone12,3").
std::string hardwareIdentifier();

// The operating system's version text (the kernel release uname reports, "6.1.0-18-amd64").
std::string systemVersion();

}  // namespace orvil::platform
