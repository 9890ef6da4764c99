#include <gtest/gtest.h>
TEST(GossipPlaceholder, Builds) {}
