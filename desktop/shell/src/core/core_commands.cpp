// The shell's own commands: "plugin:app|...", "plugin:event|...", "plugin:window|...",
// "plugin:resources|close" and the channel-data fetch.
#include "core/core.hpp"

namespace webshell::detail {

namespace json = support::json;

namespace {

json::Value position_json(PhysicalPosition p) {
    json::Value v = json::Value::object();
    v["x"] = p.x;
    v["y"] = p.y;
    return v;
}
json::Value size_json(PhysicalSize s) {
    json::Value v = json::Value::object();
    v["width"] = s.width;
    v["height"] = s.height;
    return v;
}

// {"Physical": {"x", "y"}} or {"Logical": {...}}, also {"type": "Logical", "x", "y"}.
Result<std::pair<bool, json::Value>> unit_value(const json::Value& v) {
    if (const auto* p = v.find("Physical")) return std::pair{false, *p};
    if (const auto* l = v.find("Logical")) return std::pair{true, *l};
    if (auto t = v["type"].get_string()) return std::pair{*t == "Logical", v};
    return fail("expected a Physical or Logical value");
}

template <class T>
void reply_result(const Invoke& inv, const Result<T>& r,
                  const std::function<json::Value(const T&)>& to_json) {
    if (!r) return inv.reply.error(std::string_view(r.error()));
    inv.reply.json(to_json(*r));
}

void reply_status(const Invoke& inv, const Status& s) {
    if (!s) return inv.reply.error(std::string_view(s.error()));
    inv.reply.json(json::Value());
}

}  // namespace

json::Value monitor_json(const Monitor& m) {
    json::Value v = json::Value::object();
    v["name"] = m.name;
    v["position"] = position_json(m.position);
    v["size"] = size_json(m.size);
    json::Value wa = json::Value::object();
    wa["position"] = position_json(m.work_area.position);
    wa["size"] = size_json(m.work_area.size);
    v["workArea"] = std::move(wa);
    v["scaleFactor"] = m.scale_factor;
    return v;
}

bool Core::core_command(const std::string& area, const std::string& name, Invoke& inv) {
    if (area == "__channel__" && name == "fetch") {
        auto id = inv.header("x-webshell-channel-id");
        auto index = inv.header("x-webshell-channel-index");
        std::string label = inv.context ? inv.context->webview_label : std::string();
        std::string payload;
        bool found = false;
        if (id && index) {
            std::lock_guard lock(channel_mu_);
            auto it = channel_store_.find(
                {label, std::stoull(std::string(*id)), std::stoull(std::string(*index))});
            if (it != channel_store_.end()) {
                payload = std::move(it->second);
                channel_store_.erase(it);
                found = true;
            }
        }
        if (!found) {
            inv.reply.error(std::string_view("channel data not found"));
        } else {
            inv.reply.json_text(std::move(payload));
        }
        return true;
    }
    if (area == "app") {
        const auto& c = context.config;
        if (name == "version") return inv.reply.json(c.version), true;
        if (name == "name") return inv.reply.json(c.product_name), true;
        if (name == "identifier") return inv.reply.json(c.identifier), true;
        if (name == "shell_version") return inv.reply.json("1.0.0"), true;
        if (name == "exit") {
            Args a(inv);
            auto code = a.optional<std::int32_t>("code");
            if (a.reply_if_failed()) return true;
            request_exit(code->value_or(0));
            inv.reply.json(json::Value());
            return true;
        }
        return false;
    }
    if (area == "event") {
        Args a(inv);
        if (name == "listen") {
            auto event = a.required<std::string>("event");
            auto handler = a.required<std::uint64_t>("handler");
            if (a.reply_if_failed()) return true;
            {
                std::lock_guard lock(events_mu_);
                page_listeners_.push_back({inv.context->webview_label, *event, *handler});
            }
            inv.reply.json(*handler);
            return true;
        }
        if (name == "unlisten") {
            auto event = a.required<std::string>("event");
            auto id = a.required<std::uint64_t>("eventId");
            if (a.reply_if_failed()) return true;
            std::lock_guard lock(events_mu_);
            std::erase_if(page_listeners_, [&](const PageListener& l) {
                return l.webview == inv.context->webview_label && l.event == *event
                       && l.handler == *id;
            });
            inv.reply.json(json::Value());
            return true;
        }
        if (name == "emit" || name == "emit_to") {
            std::optional<std::string> target;
            if (name == "emit_to") {
                auto t = a.required<std::string>("target");
                if (a.reply_if_failed()) return true;
                target = *t;
            }
            auto event = a.required<std::string>("event");
            auto payload = a.optional<json::Value>("payload");
            if (a.reply_if_failed()) return true;
            reply_status(inv, emit(target, *event, payload->value_or(json::Value())));
            return true;
        }
        return false;
    }
    if (area == "window") return window_command(name, inv);
    if (area == "resources" && name == "close") {
        Args a(inv);
        auto rid = a.required<std::uint64_t>("rid");
        if (a.reply_if_failed()) return true;
        for (const auto& p : plugins) {
            if (p.close_resource) p.close_resource(*rid);
        }
        inv.reply.json(json::Value());
        return true;
    }
    return false;
}

bool Core::window_command(const std::string& name, Invoke& inv) {
    Args a(inv);
    auto label = a.optional<std::string>("label");
    if (a.reply_if_failed()) return true;
    std::string target = label->value_or(inv.context ? inv.context->window_label : std::string());
    Window w(weak_from_this(), target);
    using Fn = std::function<Status()>;
    const std::pair<const char*, Fn> actions[] = {
        {"show", [&] { return w.show(); }},
        {"hide", [&] { return w.hide(); }},
        {"close", [&] { return w.close(); }},
        {"destroy", [&] { return w.destroy(); }},
        {"set_focus", [&] { return w.set_focus(); }},
        {"minimize", [&] { return w.minimize(); }},
        {"unminimize", [&] { return w.unminimize(); }},
        {"maximize", [&] { return w.maximize(); }},
        {"unmaximize", [&] { return w.unmaximize(); }},
        {"toggle_maximize", [&] { return w.toggle_maximize(); }},
        {"internal_toggle_maximize", [&] { return w.toggle_maximize(); }},
        {"center", [&] { return w.center(); }},
        {"start_dragging", [&] { return w.start_dragging(); }},
    };
    for (const auto& [n, fn] : actions) {
        if (name == n) {
            reply_status(inv, fn());
            return true;
        }
    }
    using BoolFn = std::function<Result<bool>()>;
    const std::pair<const char*, BoolFn> queries[] = {
        {"is_visible", [&] { return w.is_visible(); }},
        {"is_minimized", [&] { return w.is_minimized(); }},
        {"is_maximized", [&] { return w.is_maximized(); }},
        {"is_fullscreen", [&] { return w.is_fullscreen(); }},
        {"is_focused", [&] { return w.is_focused(); }},
        {"is_decorated", [&] { return w.is_decorated(); }},
    };
    for (const auto& [n, fn] : queries) {
        if (name == n) {
            reply_result<bool>(inv, fn(), [](const bool& b) { return json::Value(b); });
            return true;
        }
    }
    auto pos = [](const PhysicalPosition& p) { return position_json(p); };
    auto size = [](const PhysicalSize& s) { return size_json(s); };
    auto opt_monitor = [](const std::optional<Monitor>& m) {
        return m ? monitor_json(*m) : json::Value();
    };
    if (name == "inner_position")
        return reply_result<PhysicalPosition>(inv, w.inner_position(), pos), true;
    if (name == "outer_position")
        return reply_result<PhysicalPosition>(inv, w.outer_position(), pos), true;
    if (name == "inner_size") return reply_result<PhysicalSize>(inv, w.inner_size(), size), true;
    if (name == "outer_size") return reply_result<PhysicalSize>(inv, w.outer_size(), size), true;
    if (name == "cursor_position")
        return reply_result<PhysicalPosition>(inv, w.cursor_position(), pos), true;
    if (name == "scale_factor") {
        reply_result<double>(inv, w.scale_factor(), [](const double& d) { return json::Value(d); });
        return true;
    }
    if (name == "current_monitor")
        return reply_result<std::optional<Monitor>>(inv, w.current_monitor(), opt_monitor), true;
    if (name == "primary_monitor")
        return reply_result<std::optional<Monitor>>(inv, w.primary_monitor(), opt_monitor), true;
    if (name == "available_monitors") {
        reply_result<std::vector<Monitor>>(inv, w.available_monitors(), [](const auto& ms) {
            json::Value arr = json::Value::array();
            for (const auto& m : ms)
                arr.as_array().push_back(monitor_json(m));
            return arr;
        });
        return true;
    }
    if (name == "monitor_from_point") {
        auto x = a.required<double>("x");
        auto y = a.required<double>("y");
        if (a.reply_if_failed()) return true;
        reply_result<std::optional<Monitor>>(inv, w.monitor_from_point(*x, *y), opt_monitor);
        return true;
    }
    if (name == "set_fullscreen") {
        auto v = a.required<bool>("value");
        if (a.reply_if_failed()) return true;
        reply_status(inv, w.set_fullscreen(*v));
        return true;
    }
    if (name == "set_title") {
        auto v = a.required<std::string>("value");
        if (a.reply_if_failed()) return true;
        reply_status(inv, w.set_title(*v));
        return true;
    }
    if (name == "request_user_attention") {
        auto v = a.optional<std::uint32_t>("value");
        if (a.reply_if_failed()) return true;
        std::optional<UserAttention> kind;
        if (*v) kind = **v == 1 ? UserAttention::critical : UserAttention::informational;
        reply_status(inv, w.request_user_attention(kind));
        return true;
    }
    if (name == "set_position" || name == "set_size") {
        auto v = a.required<json::Value>("value");
        if (a.reply_if_failed()) return true;
        auto unit = unit_value(*v);
        if (!unit) {
            inv.reply.error(std::string_view("invalid args `value` for command `" + name
                                             + "`: " + unit.error()));
            return true;
        }
        const json::Value& b = unit->second;
        if (name == "set_position") {
            double x = b["x"].get_f64().value_or(0), y = b["y"].get_f64().value_or(0);
            reply_status(inv, w.set_position(Position{unit->first, x, y}));
        } else {
            double wd = b["width"].get_f64().value_or(0), ht = b["height"].get_f64().value_or(0);
            reply_status(inv, w.set_size(Size{unit->first, wd, ht}));
        }
        return true;
    }
    if (name == "title") {
        const auto* c = window_config(target);
        if (!c) return inv.reply.error(std::string_view("window " + target + " not found")), true;
        inv.reply.json(c->title);
        return true;
    }
    return false;
}

}  // namespace webshell::detail
