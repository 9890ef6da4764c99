// The application's subsystems whose own code is not part of this build yet, and the one
// sentence each of their commands answers until it is: what is missing, and that nothing
// changed.
#pragma once

#include <cstdint>
#include <string_view>

namespace zivazozud_desktop {

enum class Subsystem : std::uint8_t {
    identity,            // user identity, key stores and sign-out
    relay,               // community relay client and signing policy
    vuvi_compute,        // vuvi compute: embedded node and desktop host
    relay_media,         // relay media transport and caches
    federated_identity,  // federated identity sign-in and sessions
    agent_access,        // agent tokens, app access and relay sockets
    credential_service,  // local credential service
    agents,              // app agents host
    plugins,             // plugin manager and imports
    plugin_host,         // plugin host: processes, MCP servers, HTTP, uploads, forwarding
    agent_memories,      // agent memories, project reads and model connections
    huddles,             // huddles and terminals
    browser,             // browser sessions, archive and decisions
    key_backup,          // key backup, sign-in callback and mobile pairing
    relay_admin,         // relay admin console client
};

// "<feature> is not available in this build; nothing was changed."
std::string_view unavailable(Subsystem subsystem);

}  // namespace zivazozud_desktop
