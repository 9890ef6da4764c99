#pragma once

#include "sign_out/sign_out.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sign_out::testing {

// A home of its own with the platform folders inside.
struct Home {
    fs::path base;
    Folders folders;
    Home() {
        static std::atomic<int> n{0};
        base = fs::temp_directory_path()
               / ("sign-out-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(base);
        folders = {base / "data", base / "cache", base / "config", base / "home"};
        for (const auto& d : {folders.data, folders.cache, folders.config, folders.user_home})
            fs::create_directories(d);
    }
    ~Home() { fs::remove_all(base); }
    [[nodiscard]] Paths paths(std::string_view id = "com.zivazozud.desktop") const {
        return Paths::from(id, folders);
    }
};

inline void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline constexpr Timing kQuick{std::chrono::milliseconds(5), std::chrono::milliseconds(100)};

}  // namespace sign_out::testing
