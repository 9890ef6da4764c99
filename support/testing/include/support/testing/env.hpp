// Environment variables set or cleared for one scope and restored when it ends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::testing {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    // Sets `name` to `value`, or clears it when `value` is null.
    ScopedEnv(const char* name, const char* value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or clears it when `value` is null; the value it had before the
    // first change in this scope comes back on destruction.
    void set(const char* name, const char* value);

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace support::testing
