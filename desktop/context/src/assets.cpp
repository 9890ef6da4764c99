#include <zivazozud_desktop/app_context.hpp>

// Generated from desktop/ui at build time.
std::shared_ptr<const webshell::AssetProvider> app_ui_assets();

namespace zivazozud_desktop::app_context {

std::shared_ptr<const webshell::AssetProvider> embedded_assets() {
    return app_ui_assets();
}

}  // namespace zivazozud_desktop::app_context
