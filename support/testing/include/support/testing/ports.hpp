// Loopback ports for tests that must name a port before their server exists (a server that can
// bind port 0 and report its port needs none of this).
#pragma once

#include <cstdint>

namespace support::testing {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back and released.
// Another process can take it in between, so a test uses it at once.
std::uint16_t free_loopback_port();

}  // namespace support::testing
