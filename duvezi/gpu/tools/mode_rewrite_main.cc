// Build step: writes the mode-specialisable form of the main compute program.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mode_rewrite.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto rewritten = zizir::detail::RewriteModeSource(text.str());
    if (!rewritten) {
        std::fprintf(stderr, "%s: no mode word to specialise\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *rewritten;
    return out ? 0 : 1;
}
