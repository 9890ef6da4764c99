#include <zivazozud_desktop/deep_links.hpp>
#include <zivazozud_desktop/notifications.hpp>
#include <zivazozud_desktop/url.hpp>

#include <webshell/plugins.hpp>

#include <support/text.hpp>

#include <cstdio>

namespace zivazozud_desktop {

namespace json = support::json;

std::expected<std::size_t, std::string> DeepLinks::push(std::string link) {
    std::lock_guard lock(mu_);
    if (links_.size() >= deep_links::capacity) links_.pop_front();
    links_.push_back(std::move(link));
    if (watcher_) {
        json::Value pending = json::Value::object();
        pending["pending"] = static_cast<std::uint64_t>(links_.size());
        (void)watcher_->send(pending);  // a page that went away keeps its watcher until replaced
    }
    return links_.size();
}

std::expected<std::vector<std::string>, std::string> DeepLinks::drain() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(links_.begin(), links_.end());
    links_.clear();
    return out;
}

std::expected<void, std::string> DeepLinks::watch(webshell::Channel channel) {
    std::lock_guard lock(mu_);
    watcher_ = std::move(channel);
    return {};
}

namespace deep_links {

std::expected<std::string, std::string> normalise(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(std::string("Unrecognized desktop link scheme"));
    std::string_view s = text.substr(0, colon);
    if (s == "wendle") return std::string(text);
    if (s == scheme) return "wendle:" + std::string(text.substr(colon + 1));
    return std::unexpected(std::string("Unrecognized desktop link scheme"));
}

void accept(const webshell::App& app, std::string_view url_text) {
    auto colon = url_text.find(':');
    std::string_view s =
        colon == std::string_view::npos ? std::string_view() : url_text.substr(0, colon);
    auto refuse = [&](std::string_view why) {
        std::string quoted = support::debug_quoted(s);
        std::fprintf(stderr, "Ignored an OS link with scheme %s: %.*s\n", quoted.c_str(),
                     static_cast<int>(why.size()), why.data());
    };
    auto link = normalise(url_text);
    if (!link) return refuse(link.error());
    auto state = app.state<DeepLinks>();
    if (!state) return refuse("Deep link state unavailable");
    if (auto r = state->push(std::move(*link)); !r) return refuse(r.error());
    focus_main(app);
}

void focus_main(const webshell::App& app) {
    auto posted = app.run_on_main_thread([app] {
        auto window = app.get_window("main");
        if (!window) return;
        if (auto f = notifications::focus(*window); !f)
            std::fprintf(stderr, "Could not focus ZIVAZozud for a deep link: %s\n",
                         f.error().c_str());
    });
    if (!posted)
        std::fprintf(stderr, "Could not focus ZIVAZozud for a deep link: %s\n",
                     posted.error().c_str());
}

void setup(const webshell::App& app) {
    app.listen("deep-link://new-url", [app](const webshell::Event& e) {
        const json::Array* list = e.payload.get_array();
        if (!list) return;
        std::vector<std::string> texts;
        for (const auto& item : *list) {
            auto s = item.get_string();
            if (!s) return;  // not an array of URLs: ignored as a whole
            auto u = url::parse(*s);
            if (!u) return;
            texts.push_back(u->serialize());
        }
        for (const auto& t : texts)
            accept(app, t);
    });
    auto launch = webshell::plugins::deep_link_current(app);
    if (!launch) {
        std::fprintf(stderr, "Could not read the launch deep link: %s\n", launch.error().c_str());
    } else {
        for (const auto& text : *launch) {
            auto u = url::parse(text);
            accept(app, u ? u->serialize() : text);
        }
    }
    if (auto r = webshell::plugins::deep_link_register(app, scheme); !r)
        std::fprintf(stderr, "Could not make this app the %.*s:// handler: %s\n",
                     static_cast<int>(scheme.size()), scheme.data(), r.error().c_str());
}

}  // namespace deep_links

}  // namespace zivazozud_desktop
