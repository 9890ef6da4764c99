// Reads arbitrary bytes as the outside world hands them to the Nostr module: a JSON event, a
// NIP-44 payload and a NIP-19 text. Nothing may crash; what reads must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/encoding.hpp"
#include "support/nostr.hpp"

namespace nostr = support::nostr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = support::json::parse(text)) {
        if (auto e = nostr::read_event(*v)) {
            const bool valid = nostr::verify_event(*e);
            // An event that reads writes back to an object that reads to the same event.
            auto again = nostr::read_event(nostr::to_json(*e));
            if (!again || nostr::verify_event(*again) != valid) std::abort();
        }
    }

    static const nostr::Key32 conversation = [] {
        nostr::Key32 secret{};
        secret[31] = 1;
        return *nostr::nip44::conversation_key(secret, *nostr::public_key(secret));
    }();
    (void)nostr::nip44::decrypt(conversation, text);
    (void)nostr::nip44::decrypt_bytes(conversation, {data, size});

    if (auto d = nostr::decode_nip19(text)) {
        if (d->type == "npub" && nostr::encode_npub(d->key).size() != 63) std::abort();
    }
    return 0;
}
