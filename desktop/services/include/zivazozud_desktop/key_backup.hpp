// Key backup, the browser sign-in callback host and mobile pairing, as the desktop shell resets
// and stops them.
#pragma once

#include <webshell/app.hpp>

#include <expected>
#include <string>

namespace zivazozud_desktop {

// Mobile pairing.
class Pairing {
  public:
    virtual ~Pairing() = default;
    // Cancels any pairing in progress.
    virtual void cancel_all() {}
};

class NsecBackupHost {
  public:
    virtual ~NsecBackupHost() = default;
    // Resets the key-backup state bound to the document.
    virtual void document_load() {}
    // Stops the key-backup host at quit.
    virtual void close() {}
};

class OAuthCallbackHost {
  public:
    virtual ~OAuthCallbackHost() = default;
    // Cleans up the browser sign-in callbacks bound to an old document.
    virtual std::expected<void, std::string> document_load(std::string_view label,
                                                           webshell::PageLoad::Phase phase) {
        (void)label;
        (void)phase;
        return {};
    }
};

}  // namespace zivazozud_desktop
