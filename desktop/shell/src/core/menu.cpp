#include <webshell/menu.hpp>

#include <cctype>

namespace webshell {

MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator) {
    MenuItem m;
    m.kind = Kind::item;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
}
MenuItem MenuItem::separator() {
    return make_predefined(Predefined::separator);
}
MenuItem MenuItem::make_predefined(Predefined p) {
    MenuItem m;
    m.kind = Kind::predefined;
    m.predefined = p;
    m.text = predefined_text(p);
    switch (p) {
        case Predefined::undo:
            m.accelerator = "CmdOrCtrl+Z";
            break;
        case Predefined::redo:
            m.accelerator = "CmdOrCtrl+Shift+Z";
            break;
        case Predefined::cut:
            m.accelerator = "CmdOrCtrl+X";
            break;
        case Predefined::copy:
            m.accelerator = "CmdOrCtrl+C";
            break;
        case Predefined::paste:
            m.accelerator = "CmdOrCtrl+V";
            break;
        case Predefined::select_all:
            m.accelerator = "CmdOrCtrl+A";
            break;
        case Predefined::close_window:
            m.accelerator = "CmdOrCtrl+W";
            break;
        case Predefined::quit:
            m.accelerator = "CmdOrCtrl+Q";
            break;
        case Predefined::minimize:
            m.accelerator = "CmdOrCtrl+M";
            break;
        case Predefined::fullscreen:
            m.accelerator = "F11";
            break;
        default:
            break;
    }
    return m;
}
MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::submenu;
    m.id = std::move(id);
    m.text = std::move(text);
    m.items = std::move(items);
    return m;
}

std::string predefined_text(Predefined p) {
    switch (p) {
        case Predefined::separator:
            return "";
        case Predefined::undo:
            return "&Undo";
        case Predefined::redo:
            return "&Redo";
        case Predefined::cut:
            return "Cu&t";
        case Predefined::copy:
            return "&Copy";
        case Predefined::paste:
            return "&Paste";
        case Predefined::select_all:
            return "Select &All";
        case Predefined::close_window:
            return "C&lose Window";
        case Predefined::minimize:
            return "&Minimize";
        case Predefined::maximize:
            return "Ma&ximize";
        case Predefined::fullscreen:
            return "Toggle Full Screen";
        case Predefined::quit:
            return "&Quit";
        case Predefined::about:
            return "&About";
        case Predefined::hide:
            return "&Hide";
        case Predefined::hide_others:
            return "Hide Others";
        case Predefined::show_all:
            return "Show All";
        case Predefined::services:
            return "Services";
    }
    return "";
}

Menu Menu::default_menu(std::string_view app_name) {
    using P = Predefined;
    auto pd = [](P p) { return MenuItem::make_predefined(p); };
    Menu m;
    m.items.push_back(MenuItem::submenu(
        "__webshell_app_submenu", std::string(app_name),
        {pd(P::about), pd(P::separator), pd(P::hide), pd(P::separator), pd(P::quit)}));
    m.items.push_back(
        MenuItem::submenu("__webshell_file_submenu", "&File", {pd(P::close_window), pd(P::quit)}));
    m.items.push_back(MenuItem::submenu("__webshell_edit_submenu", "&Edit",
                                        {pd(P::undo), pd(P::redo), pd(P::separator), pd(P::cut),
                                         pd(P::copy), pd(P::paste), pd(P::select_all)}));
    m.items.push_back(MenuItem::submenu("__webshell_view_submenu", "&View", {pd(P::fullscreen)}));
    m.items.push_back(MenuItem::submenu(
        window_submenu_id, "&Window",
        {pd(P::minimize), pd(P::maximize), pd(P::separator), pd(P::close_window)}));
    m.items.push_back(MenuItem::submenu(help_submenu_id, "&Help", {}));
    return m;
}

namespace {
MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
    for (auto& i : items) {
        if (i.kind != MenuItem::Kind::predefined && i.id == id) return &i;
        if (i.kind == MenuItem::Kind::submenu) {
            if (auto* f = find_in(i.items, id)) return f;
        }
    }
    return nullptr;
}
}  // namespace

MenuItem* Menu::find(std::string_view id) {
    return find_in(items, id);
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator a;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        // A trailing "+" names the plus key itself ("Ctrl++").
        if (end == start && end != std::string_view::npos && end + 1 == text.size()) {
            a.key = "+";
            return a;
        }
        std::string part(
            text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        std::string lower;
        for (char c : part)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool last = end == std::string_view::npos;
        if (!last) {
            if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl"
                || lower == "control") {
                a.ctrl = true;
            } else if (lower == "shift") {
                a.shift = true;
            } else if (lower == "alt" || lower == "option") {
                a.alt = true;
            } else if (lower == "super" || lower == "cmd" || lower == "command"
                       || lower == "meta") {
                a.super = true;
            } else {
                return fail("unknown accelerator modifier " + part);
            }
            start = end + 1;
            continue;
        }
        if (part.empty()) return fail("accelerator without a key: " + std::string(text));
        a.key = part;
        return a;
    }
    return fail("accelerator without a key: " + std::string(text));
}

}  // namespace webshell
