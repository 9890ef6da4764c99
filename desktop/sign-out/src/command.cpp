#include "sign_out/sign_out.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sign_out {

namespace {

std::mutex presenter_mu;
std::function<void(std::string_view, std::string_view)>& presenter() {
    static std::function<void(std::string_view, std::string_view)> f;
    return f;
}

void diag(const std::string& line) {
    std::fprintf(stderr, "wendle: %s\n", line.c_str());
    std::fflush(stderr);
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

Failure refuse(std::string text) {
    return Failure{std::move(text), false};
}

Failure quitting() {
    return Failure{std::string(kHadToQuit), true};
}

}  // namespace

void set_message_presenter(std::function<void(std::string_view, std::string_view)> f) {
    std::lock_guard lock(presenter_mu);
    presenter() = std::move(f);
}

void exit_with(std::string_view message) {
    std::fprintf(stderr, "wendle: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::function<void(std::string_view, std::string_view)> show;
    {
        std::lock_guard lock(presenter_mu);
        show = presenter();
    }
    if (show) show("ZIVAZozud", message);
    std::exit(1);
}

std::optional<std::string> current_refusal(bool wipe, bool remove_agents) {
    if (env_set("WENDLE_DEV_VIEWER"))
        return "Sign out is unavailable while the development broker supplies your identity";
    if (wipe && env_set("FYRNIX_HOME"))
        return "Erasing is unavailable while FYRNIX_HOME moves plugin storage";
    if (remove_agents && !wipe) return "Removing agents is part of erasing this device";
    return std::nullopt;
}

Outcome write_marker(const fs::path& marker, bool wipe, bool remove_agents) {
    fs::path staged = marker;
    staged.replace_extension("staged");
    std::string text = Choices{wipe, remove_agents}.to_json();
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(staged.string() + ": " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::string e = ok ? std::string() : staged.string() + ": " + std::strerror(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = staged.string() + ": " + std::strerror(errno);
    }
    if (!ok) {
        ::unlink(staged.c_str());
        return std::unexpected(e);
    }
    std::error_code ec;
    fs::rename(staged, marker, ec);
    if (ec) {
        ::unlink(staged.c_str());
        return std::unexpected(staged.string() + ": " + ec.message());
    }
    return {};
}

Failure Instance::lost(std::string_view error) {
    diag("instance lock: " + std::string(error));
    return quitting();
}

std::optional<Failure> Instance::begin(bool erase) {
    if (signing_out_.exchange(true)) return refuse("ZIVAZozud is already signing out.");
    std::lock_guard lock(locks_mu_);
    if (auto r = identity_.unlock(); !r) return lost(r.error());
    auto got = identity_.try_lock(LockFile::Mode::exclusive);
    if (!got || !*got)
        return share(false,
                     "Quit every other ZIVAZozud window using this sign-in, then sign out again. "
                     "Nothing was removed.");
    if (!erase) return std::nullopt;
    if (auto r = desktop_.unlock(); !r) return lost(r.error());
    auto d = desktop_.try_lock(LockFile::Mode::exclusive);
    if (d && *d) return std::nullopt;
    if (auto r = identity_.unlock(); !r) return lost(r.error());
    return share(true,
                 "Quit every other ZIVAZozud window, then sign out and erase again. Nothing was "
                 "removed.");
}

Failure Instance::abort(bool erase, std::string text) {
    std::lock_guard lock(locks_mu_);
    if (erase) {
        if (auto r = desktop_.unlock(); !r) return lost(r.error());
    }
    if (auto r = identity_.unlock(); !r) return lost(r.error());
    return share(erase, std::move(text));
}

Failure Instance::share(bool both, std::string text) {
    if (!wait_for(identity_, LockFile::Mode::shared, timing_)) return quitting();
    if (both && !wait_for(desktop_, LockFile::Mode::shared, timing_)) return quitting();
    std::error_code ec;
    bool marker = fs::exists(marker_, ec);
    if (ec) return lost(marker_.string() + ": " + ec.message());
    // Another window asked for a sign-out meanwhile, or another copy finished one.
    if (marker) return quitting();
    auto count = finished(finished_);
    if (!count) return lost(count.error());
    if (*count != finished_count_) return quitting();
    signing_out_ = false;
    return refuse(std::move(text));
}

std::expected<void, Failure> request_sign_out(const Services& s, bool wipe, bool remove_agents) {
    if (auto refusal = current_refusal(wipe, remove_agents))
        return std::unexpected(refuse(std::move(*refusal)));
    if (!s.paths || !s.instance)
        return std::unexpected(
            refuse("Couldn't find this app's local storage; nothing was removed"));
    auto fail = [&](Failure f) -> std::expected<void, Failure> {
        if (!f.quit) return std::unexpected(std::move(f));
        if (s.close_services) s.close_services();
        auto posted = s.exit_fenced ? s.exit_fenced() : Outcome(std::unexpected("no shell"));
        if (!posted) {
            diag("could not reach the main thread: " + posted.error());
            exit_with(kHadToQuit);
        }
        return std::unexpected(std::move(f));
    };
    if (auto f = s.instance->begin(wipe)) return fail(std::move(*f));

    std::optional<std::string> refusal;
    if (auto r = s.paths->unlinked(wipe, remove_agents); !r) {
        diag("sign out refused: " + r.error());
        refusal =
            "Erasing is unavailable because a ZIVAZozud storage folder is a link or couldn't be "
            "checked; nothing was removed";
    }
    if (!refusal && s.clear_pairings) {
        if (auto r = s.clear_pairings(); !r && !(r.error().go_on && !wipe))
            refusal = "Couldn't revoke paired command-line tools; nothing was signed out";
    }
    if (!refusal) {
        if (auto r = write_marker(s.paths->marker, wipe, remove_agents); !r) {
            diag("could not write sign-out marker: " + r.error());
            refusal = "Couldn't prepare sign out; nothing was removed. Try again.";
        }
    }
    if (refusal) return fail(s.instance->abort(wipe, std::move(*refusal)));
    if (s.close_services) s.close_services();
    if (s.quit_and_restart) s.quit_and_restart();
    return {};
}

}  // namespace sign_out
