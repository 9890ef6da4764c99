// Test assets that `./dev setup` installs outside the repository (npm packages, model files),
// in $ZZ_CACHE or else ~/.cache/zivazozud. A test whose asset is missing is skipped with a
// message that names the asset and how to install it; it never passes without it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace support::testing {

std::filesystem::path asset_cache_dir();

// The asset at `relative` below the cache, when it is there.
std::optional<std::filesystem::path> cached_asset(const std::filesystem::path& relative);

// The skip message for a missing asset.
std::string missing_asset_message(const std::filesystem::path& relative);

}  // namespace support::testing

// Declares `var` as the asset's path, or skips the calling test when it is missing.
#define ZZ_ASSET_OR_SKIP(var, relative)                                                     \
    const auto var##_found_ = ::support::testing::cached_asset(relative);                   \
    if (!var##_found_) GTEST_SKIP() << ::support::testing::missing_asset_message(relative); \
    const std::filesystem::path var = *var##_found_
