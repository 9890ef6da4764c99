// The identity's UI commands as plain functions: each takes the command's JSON arguments
// (camelCase keys) and its services, borrows the identity once and delivers the JSON answer or
// one sentence to `done`, exactly once. The application's command router registers them under
// the names of the functions.
//
//   commands::identity_import(services, args, [](identity::Outcome<json::Value> r) { ... });
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity/command_args.hpp"
#include "identity/host.hpp"

namespace identity::commands {

// The earlier application's data folder inside the user's configuration folder.
inline constexpr std::string_view kLegacyDataFolder = "org.halvorn.wendle.app";
inline constexpr std::string_view kClockBefore1970 = "System clock is before 1970";

struct Services {
    std::shared_ptr<const IdentityHost> host;
    // Tells the key-backup host that a key was created or imported on this device; run on a
    // detached blocking thread, its outcome is not reported. Empty: nobody is told.
    std::function<void()> key_installed;
    // Where the detached notification runs.
    std::shared_ptr<BlockingPool> pool = default_blocking_pool();
    // The origins of the configured federated identity services, in their order.
    std::function<std::vector<std::string>()> identity_origins;
    // Whole seconds since the epoch, or a sentence (tests fix it).
    IdentityHost::Clock clock = IdentityHost::system_clock;
};

// "upgradeViewers" (optional list of strings, no effect): the viewer or null.
void identity_restore(const Services& s, const json::Value& args, Done<json::Value> done);
// A new key: its viewer.
void identity_create(const Services& s, const json::Value& args, Done<json::Value> done);
// "nsec": the pasted key (our copy is wiped after use): its viewer.
void identity_import(const Services& s, const json::Value& args, Done<json::Value> done);
// "expected" (optional viewer): the earlier application's viewer, or null when it is not the
// expected one.
void identity_import_legacy(const Services& s, const json::Value& args, Done<json::Value> done);
// The nsec text.
void identity_export(const Services& s, const json::Value& args, Done<json::Value> done);
// Whether the earlier application's data folder is a folder in `config_dir` (none: false).
bool identity_legacy_available(const std::optional<std::filesystem::path>& config_dir);

// "owner", "agentPubkey": the authorisation tag as an array of four texts.
void identity_prepare_remote_agent_authorization(const Services& s, const json::Value& args,
                                                 Done<json::Value> done);
// "challenge" (the hosted backend's challenge), "legacy" (optional boolean): the signed binding
// event, or null when the earlier build's key is asked for and there is none.
void identity_sign_fellgate_binding(const Services& s, const json::Value& args,
                                    Done<json::Value> done);

}  // namespace identity::commands
