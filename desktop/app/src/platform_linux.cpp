#include "platform.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace zivazozud_desktop::platform {

std::optional<std::uint64_t> idle_milliseconds() {
    // One connection for the life of the process, opened on first use.
    static std::mutex mu;
    static Display* display = nullptr;
    static bool tried = false;
    std::lock_guard lock(mu);
    if (!tried) {
        tried = true;
        if (const char* d = std::getenv("DISPLAY"); d && *d) display = XOpenDisplay(nullptr);
    }
    if (!display) return std::nullopt;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<std::uint64_t> out;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) out = info->idle;
    XFree(info);
    return out;
}

namespace {
// The locale of time formats as the C library's environment names it.
std::string time_locale() {
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        if (auto dot = s.find_first_of(".@"); dot != std::string::npos) s.resize(dot);
        if (s == "C" || s == "POSIX") return "en_US_POSIX";
        return s;
    }
    return uloc_getDefault();
}
}  // namespace

std::optional<std::string> hour_pattern() {
    static const std::u16string skeleton = u"j";
    UErrorCode status = U_ZERO_ERROR;
    std::string locale = time_locale();
    UDateTimePatternGenerator* gen = udatpg_open(locale.c_str(), &status);
    if (U_FAILURE(status) || !gen) return std::nullopt;
    std::vector<UChar> buf(64);
    int32_t len = udatpg_getBestPattern(gen, reinterpret_cast<const UChar*>(skeleton.data()),
                                        static_cast<int32_t>(skeleton.size()), buf.data(),
                                        static_cast<int32_t>(buf.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        buf.resize(static_cast<std::size_t>(len) + 1);
        len = udatpg_getBestPattern(gen, reinterpret_cast<const UChar*>(skeleton.data()),
                                    static_cast<int32_t>(skeleton.size()), buf.data(),
                                    static_cast<int32_t>(buf.size()), &status);
    }
    udatpg_close(gen);
    if (U_FAILURE(status) || len <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(len) * 3 + 1, '\0');
    int32_t out_len = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, buf.data(), len, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

std::expected<int, std::string> inhibit_idle(std::string_view who, std::string_view why) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        std::string text = err ? err->message : "no system bus";
        if (err) g_error_free(err);
        return std::unexpected(text);
    }
    std::string w(who), y(why);
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "idle", w.c_str(), y.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
    g_object_unref(bus);
    if (!r) {
        std::string text = err ? err->message : "no answer";
        if (err) g_error_free(err);
        return std::unexpected(text);
    }
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
        std::string text = err ? err->message : "no inhibitor descriptor";
        if (err) g_error_free(err);
        return std::unexpected(text);
    }
    return fd;
}

void release_inhibitor(int fd) {
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> titlebar_double_click_action() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.preferences", TRUE);
    if (!schema) return std::nullopt;
    bool has = g_settings_schema_has_key(schema, "action-double-click-titlebar");
    g_settings_schema_unref(schema);
    if (!has) return std::nullopt;
    GSettings* settings = g_settings_new("org.gnome.desktop.wm.preferences");
    gchar* value = g_settings_get_string(settings, "action-double-click-titlebar");
    std::string out = value ? value : "";
    g_free(value);
    g_object_unref(settings);
    return out;
}

void show_message(std::string_view title, std::string_view text) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    std::string t(title), m(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", m.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

void enable_spell_checking(void* view) {
    if (!view) return;
    WebKitWebContext* ctx = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_set_spell_checking_enabled(ctx, TRUE);
    const gchar* const* names = g_get_language_names();
    std::vector<const gchar*> langs;
    for (std::size_t i = 0; names && names[i]; ++i) {
        std::string_view n = names[i];
        // Dictionaries are named by language and region ("en_US"), without encodings.
        if (n != "C" && n.find('.') == std::string_view::npos
            && n.find('@') == std::string_view::npos)
            langs.push_back(names[i]);
    }
    langs.push_back(nullptr);
    if (langs.size() > 1) webkit_web_context_set_spell_checking_languages(ctx, langs.data());
}

void set_opaque_background(void* view, bool dark) {
    if (!view) return;
    GdkRGBA c = dark ? GdkRGBA{0.06274509803921569, 0.06274509803921569, 0.06274509803921569, 1}
                     : GdkRGBA{0.9450980392156862, 0.9450980392156862, 0.9490196078431372, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &c);
}

bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    bool out = dark || (theme && std::string_view(theme).ends_with("-dark"));
    g_free(theme);
    return out;
}

}  // namespace zivazozud_desktop::platform
