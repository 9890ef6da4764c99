// Assertions for coroutines in tests. ASSERT_* returns, which a coroutine may not; these record
// the failure and throw instead, and the exception comes out of block_on into the test.
//
//   CO_ASSERT_TRUE(conn) << conn.error().to_string();
#pragma once

#include <gtest/gtest.h>

namespace support::testing {

struct CoAssertAbort {};

struct CoAssertFailer {
    const char* file;
    int line;
    const char* expr;
    [[noreturn]] void operator=(const ::testing::Message& m) const {
        ADD_FAILURE_AT(file, line) << "failed: " << expr << " " << m;
        throw CoAssertAbort{};
    }
};

}  // namespace support::testing

#define CO_ASSERT_TRUE(c) \
    if (c) {              \
    } else                \
        ::support::testing::CoAssertFailer{__FILE__, __LINE__, #c} = ::testing::Message()
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
