// zivazozud-desktop: the desktop application.
#include <zivazozud_desktop/run.hpp>

int main(int argc, char** argv) {
    return zivazozud_desktop::run::main(argc, argv);
}
