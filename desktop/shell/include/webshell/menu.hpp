// Application menus: a tree of submenus, own items with identifiers and accelerators, and
// predefined items that the shell carries out itself (clipboard edits, close, quit, ...).
#pragma once

#include <webshell/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace webshell {

enum class Predefined : std::uint8_t {
    separator,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    close_window,
    minimize,
    maximize,
    fullscreen,
    quit,
    about,
    hide,
    hide_others,
    show_all,
    services,
};

struct MenuItem {
    enum class Kind : std::uint8_t { item, predefined, submenu };
    Kind kind = Kind::item;
    std::string id;           // own items and submenus
    std::string text;         // may carry '&' mnemonics; predefined items have their own text
    std::string accelerator;  // "CmdOrCtrl+Shift+W", "Ctrl+Tab", empty for none
    bool enabled = true;
    Predefined predefined = Predefined::separator;
    std::vector<MenuItem> items;  // submenu content

    static MenuItem item(std::string id, std::string text, std::string accelerator = {});
    static MenuItem separator();
    static MenuItem make_predefined(Predefined p);
    static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);
};

// The id the default menu gives its Window submenu.
inline constexpr const char* window_submenu_id = "__webshell_window_submenu";
inline constexpr const char* help_submenu_id = "__webshell_help_submenu";

struct Menu {
    std::vector<MenuItem> items;  // top level: submenus

    // Application, File, Edit, View, Window and Help submenus with their predefined items.
    static Menu default_menu(std::string_view app_name);
    // The submenu with this id at any depth, or null.
    MenuItem* find(std::string_view id);
};

// The display text of a predefined item (with its '&' mnemonic).
std::string predefined_text(Predefined p);

struct MenuEvent {
    std::string id;
};

// A parsed accelerator: modifier flags and the key name ("W", "Tab", "F5").
struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;
};
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace webshell
