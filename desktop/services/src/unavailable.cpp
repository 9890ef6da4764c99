#include <zivazozud_desktop/unavailable.hpp>

namespace zivazozud_desktop {

std::string_view unavailable(Subsystem subsystem) {
    switch (subsystem) {
        case Subsystem::identity:
            return "Identity and key storage are not available in this build; nothing was "
                   "changed.";
        case Subsystem::relay:
            return "The community relay client is not available in this build; nothing was "
                   "changed.";
        case Subsystem::vuvi_compute:
            return "Vuvi compute is not available in this build; nothing was changed.";
        case Subsystem::relay_media:
            return "Relay media is not available in this build; nothing was changed.";
        case Subsystem::federated_identity:
            return "Federated sign-in is not available in this build; nothing was changed.";
        case Subsystem::agent_access:
            return "Agent tokens and relay sockets are not available in this build; nothing was "
                   "changed.";
        case Subsystem::credential_service:
            return "The local credential service is not available in this build; nothing was "
                   "changed.";
        case Subsystem::agents:
            return "Agents are not available in this build; nothing was changed.";
        case Subsystem::plugins:
            return "Plugins are not available in this build; nothing was changed.";
        case Subsystem::plugin_host:
            return "The plugin host is not available in this build; nothing was changed.";
        case Subsystem::agent_memories:
            return "Agent memories and model connections are not available in this build; "
                   "nothing was changed.";
        case Subsystem::huddles:
            return "Huddles and terminals are not available in this build; nothing was changed.";
        case Subsystem::browser:
            return "Browser views, the archive and decisions are not available in this build; "
                   "nothing was changed.";
        case Subsystem::key_backup:
            return "Key backup and phone pairing are not available in this build; nothing was "
                   "changed.";
        case Subsystem::relay_admin:
            return "The relay admin console is not available in this build; nothing was "
                   "changed.";
    }
    return "This feature is not available in this build; nothing was changed.";
}

}  // namespace zivazozud_desktop
