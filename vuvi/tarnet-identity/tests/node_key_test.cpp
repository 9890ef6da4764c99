#include "tarnet_identity/node_key.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace nk = tarnet_identity::node_key;
namespace k = tarnet_identity::keys;
using tarnet_identity::CryptoErrorKind;
using namespace tarnet_identity::testing;

namespace {

k::Bytes32 key_bytes() {
    k::Bytes32 b{};
    for (int i = 0; i < 32; ++i)
        b[i] = static_cast<std::uint8_t>(i * 9 + 3);
    return b;
}

TEST(NodeKey, SavesLowerCaseHexPrivatelyAndLoadsItBack) {
    TempDir dir;
    auto path = dir / "a/b/key";
    ASSERT_TRUE(nk::save_node_key_bytes_to_path(path, key_bytes()));
    EXPECT_EQ(read_file(path), hex(key_bytes().data(), 32));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(nk::load_node_key_bytes_from_path(path).value(), key_bytes());
    // Saving again replaces the file and leaves no temporary beside it.
    auto other = key_bytes();
    other[0] ^= 0xFF;
    ASSERT_TRUE(nk::save_node_key_bytes_to_path(path, other));
    EXPECT_EQ(nk::load_node_key_bytes_from_path(path).value(), other);
    EXPECT_TRUE(names_starting(dir / "a/b", ".key.tmp-").empty());
}

TEST(NodeKey, LoadingAcceptsWhitespaceAndUpperCaseAndRefusesBadContent) {
    TempDir dir;
    const std::string digits = hex(key_bytes().data(), 32);
    std::string up = digits;
    for (auto& c : up)
        c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string content;
        std::string error;  // empty when the load succeeds
    };
    auto path = dir / "key";
    const Case cases[] = {
        {digits + "\n", ""},
        {"  " + digits + " \t", ""},
        {up, ""},
        {digits.substr(0, 62),
         "invalid key material: node key in " + path.string() + " must be 32 bytes"},
        {digits.substr(0, 63),
         "invalid key material: bad node key hex in " + path.string() + ": Odd number of digits"},
        {digits.substr(0, 10) + "g" + digits.substr(11),
         "invalid key material: bad node key hex in " + path.string()
             + ": Invalid character 'g' at position 10"},
        // The offending character is quoted as readable one-line text, never as a raw byte.
        {digits.substr(0, 10) + "\n" + digits.substr(11),
         "invalid key material: bad node key hex in " + path.string()
             + ": Invalid character '\\n' at position 10"},
        {digits.substr(0, 10) + "\xC3\xA9" + digits.substr(12),
         "invalid key material: bad node key hex in " + path.string()
             + ": Invalid character '\xC3\xA9' at position 10"},
        {digits.substr(0, 10) + "\x01" + digits.substr(11),
         "invalid key material: bad node key hex in " + path.string()
             + ": Invalid character '\\u{1}' at position 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(path, c.content);
        auto r = nk::load_node_key_bytes_from_path(path);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, key_bytes());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(NodeKey, TightensLoosePermissionsOnLoad) {
    TempDir dir;
    auto path = dir / "key";
    write_file(path, hex(key_bytes().data(), 32));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(nk::load_node_key_bytes_from_path(path).has_value());
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(NodeKey, RefusesSymbolicLinksAndNonDirectoryParents) {
    TempDir dir;
    auto target = dir / "real";
    write_file(target, hex(key_bytes().data(), 32));
    auto link = dir / "link";
    std::filesystem::create_symlink(target, link);
    const std::string not_regular =
        "invalid key material: node key path " + link.string() + " is not a regular file";
    EXPECT_EQ(nk::load_node_key_bytes_from_path(link).error().message(), not_regular);
    EXPECT_EQ(nk::save_node_key_bytes_to_path(link, key_bytes()).error().message(), not_regular);

    // A dangling link is replaced by a regular file.
    auto dangling = dir / "dangling";
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    ASSERT_TRUE(nk::save_node_key_bytes_to_path(dangling, key_bytes()));
    EXPECT_FALSE(std::filesystem::is_symlink(dangling));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    write_file(dir / "file", "x");
    auto r = nk::save_node_key_bytes_to_path(dir / "file" / "key", key_bytes());
    EXPECT_EQ(r.error().message(),
              "node key parent " + (dir / "file").string() + " is not a directory");
    r = nk::save_node_key_bytes_to_path(dir / "file" / "b" / "key", key_bytes());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::Io);
    EXPECT_TRUE(r.error().io_error().is(std::errc::not_a_directory));
    EXPECT_FALSE(nk::load_node_key_bytes_from_path(dir / "missing").has_value());
}

TEST(NodeKey, DefaultPathComesFromTheEnvironmentOrHome) {
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", "/tmp/h", 1);
    ::setenv("TARNET_NODE_KEY_PATH", "", 1);
    EXPECT_EQ(nk::default_node_key_path().value(), std::filesystem::path("/tmp/h/.tarnet/key"));
    ::setenv("TARNET_NODE_KEY_PATH", "rel/key", 1);
    EXPECT_EQ(nk::default_node_key_path().value(), std::filesystem::path("rel/key"));
    ::unsetenv("TARNET_NODE_KEY_PATH");
    if (old_home)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace

namespace {

TEST(NodeKeyFiles, LoaderRefusesSpecialFilesWithoutBlocking) {
    TempDir dir;
    auto fifo = dir / "key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(nk::load_node_key_bytes_from_path(fifo).error().message(),
              "invalid key material: node key path " + fifo.string() + " is not a regular file");
    auto directory = dir / "dir";
    std::filesystem::create_directory(directory);
    EXPECT_EQ(
        nk::load_node_key_bytes_from_path(directory).error().message(),
        "invalid key material: node key path " + directory.string() + " is not a regular file");
    auto missing = nk::load_node_key_bytes_from_path(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CryptoErrorKind::Io);
    EXPECT_TRUE(missing.error().io_error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
