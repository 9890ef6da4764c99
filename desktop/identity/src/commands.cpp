#include "identity/commands.hpp"

#include <system_error>

#include "support/secret.hpp"

namespace identity::commands {

namespace {

json::Value viewer_or_null(const std::optional<std::string>& viewer) {
    return viewer ? json::Value(*viewer) : json::Value(nullptr);
}

// Starts the key-backup notification after the identity mutex is released and before the
// command answers; the command does not wait for it. Completions run on the pool's own threads,
// so they hold neither the pool nor the host (the last owner must not be a pool thread).
struct Notifier {
    std::function<void()> notify;
    std::weak_ptr<BlockingPool> pool;
    void operator()() const {
        auto p = pool.lock();
        if (!notify || !p) return;
        p->spawn([n = notify] { n(); });
    }
};

Notifier notifier(const Services& s) {
    return Notifier{s.key_installed, s.pool};
}

}  // namespace

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command)
           + "`: " + std::string(reason);
}

void identity_restore(const Services& s, const json::Value& args, Done<json::Value> done) {
    Args a("identity_restore", args);
    // Accepted for the page's sake; it does not change the answer.
    if (!a.optional<std::vector<std::string>>("upgradeViewers"))
        return done(std::unexpected(a.error()));
    s.host->with_identity<json::Value>(
        [](Identity& id) -> Outcome<json::Value> {
            auto viewer = id.restore();
            if (!viewer) return std::unexpected(std::move(viewer.error()));
            return viewer_or_null(*viewer);
        },
        std::move(done));
}

void identity_create(const Services& s, const json::Value&, Done<json::Value> done) {
    s.host->with_identity<std::string>(
        [](Identity& id) { return id.save(std::nullopt); },
        [tell = notifier(s), done = std::move(done)](Outcome<std::string> viewer) {
            if (!viewer) return done(std::unexpected(std::move(viewer.error())));
            tell();
            done(json::Value(*viewer));
        });
}

void identity_import(const Services& s, const json::Value& args, Done<json::Value> done) {
    Args a("identity_import", args);
    auto nsec = a.required<std::string>("nsec");
    if (!nsec) return done(std::unexpected(a.error()));
    auto text = std::make_shared<std::string>(std::move(*nsec));
    s.host->with_identity<std::string>(
        [text](Identity& id) {
            auto viewer = id.save(std::string_view(*text));
            support::secure_wipe(*text);
            return viewer;
        },
        [tell = notifier(s), text, done = std::move(done)](Outcome<std::string> viewer) {
            support::secure_wipe(*text);
            if (!viewer) return done(std::unexpected(std::move(viewer.error())));
            tell();
            done(json::Value(*viewer));
        });
}

void identity_import_legacy(const Services& s, const json::Value& args, Done<json::Value> done) {
    Args a("identity_import_legacy", args);
    auto expected = a.optional<std::string>("expected");
    if (!expected) return done(std::unexpected(a.error()));
    s.host->with_identity<std::optional<std::string>>(
        [expected = std::move(*expected)](Identity& id) {
            return id.import_legacy(expected ? std::optional<std::string_view>(*expected)
                                             : std::nullopt);
        },
        [tell = notifier(s), done = std::move(done)](Outcome<std::optional<std::string>> viewer) {
            if (!viewer) return done(std::unexpected(std::move(viewer.error())));
            if (viewer->has_value()) tell();
            done(viewer_or_null(*viewer));
        });
}

void identity_export(const Services& s, const json::Value&, Done<json::Value> done) {
    s.host->with_identity<json::Value>(
        [](Identity& id) -> Outcome<json::Value> {
            auto nsec = id.export_key();
            if (!nsec) return std::unexpected(std::move(nsec.error()));
            json::Value v(*nsec);
            support::secure_wipe(*nsec);
            return v;
        },
        std::move(done));
}

bool identity_legacy_available(const std::optional<std::filesystem::path>& config_dir) {
    if (!config_dir) return false;
    std::error_code ec;
    return std::filesystem::is_directory(*config_dir / kLegacyDataFolder, ec);
}

void identity_prepare_remote_agent_authorization(const Services& s, const json::Value& args,
                                                 Done<json::Value> done) {
    Args a("identity_prepare_remote_agent_authorization", args);
    auto owner = a.required<std::string>("owner");
    auto agent = owner ? a.required<std::string>("agentPubkey") : std::nullopt;
    if (!owner || !agent) return done(std::unexpected(a.error()));
    s.host->authorize_agent(std::move(*owner), std::move(*agent),
                            [done = std::move(done)](Outcome<std::vector<std::string>> tag) {
                                if (!tag) return done(std::unexpected(std::move(tag.error())));
                                json::Array out;
                                for (auto& t : *tag)
                                    out.emplace_back(t);
                                done(json::Value(std::move(out)));
                            });
}

void identity_sign_fellgate_binding(const Services& s, const json::Value& args,
                                    Done<json::Value> done) {
    Args a("identity_sign_fellgate_binding", args);
    auto challenge = a.required<json::Value>("challenge");
    std::optional<FellgateChallenge> read;
    if (challenge) {
        auto r = FellgateChallenge::read(*challenge);
        if (!r)
            return done(std::unexpected(invalid_argument("identity_sign_fellgate_binding",
                                                         "challenge", r.error().message)));
        read = std::move(*r);
    }
    auto legacy = challenge ? a.optional<bool>("legacy") : std::nullopt;
    if (!challenge || !legacy) return done(std::unexpected(a.error()));

    auto now = s.clock();
    if (!now) return done(std::unexpected(std::string(kClockBefore1970)));
    std::vector<std::string> origins;
    if (s.identity_origins) origins = s.identity_origins();
    auto tmpl = std::move(*read).binding_template(static_cast<std::int64_t>(*now), origins);
    if (!tmpl) return done(std::unexpected(std::move(tmpl.error())));

    if (legacy->value_or(false)) {
        s.host->with_identity<json::Value>(
            [t = std::move(*tmpl)](Identity& id) -> Outcome<json::Value> {
                auto signed_event = id.sign_legacy(t);
                if (!signed_event) return std::unexpected(std::move(signed_event.error()));
                return signed_event->has_value() ? std::move(**signed_event) : json::Value(nullptr);
            },
            std::move(done));
        return;
    }
    s.host->sign_bounded(std::move(*tmpl), kDefaultEventBound, std::move(done));
}

}  // namespace identity::commands
