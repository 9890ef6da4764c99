// Reads arbitrary bytes as an mDNS message. A message that reads must write again and read back
// to an equal message (names come back uncompressed).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnet_host_runtime/network/discovery/dns_message.hpp"

namespace dns = tarnet_host_runtime::network::discovery::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = dns::decode(std::span(data, size));
    if (!msg) return 0;
    auto bytes = dns::encode(*msg);
    if (!bytes) std::abort();
    auto again = dns::decode(*bytes);
    if (!again || !(*again == *msg)) std::abort();
    return 0;
}
