// Parameterises a suite over the production kernel tables (AVX2, AVX-512): a table this
// processor cannot run is skipped, every other one is tested, whatever the environment
// switches say (the kernels are called through the table directly).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "isa_tables.h"

namespace zizir::detail::kernels::testing {

class PerIsaTable : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        table_ = AllVectorTables()[static_cast<std::size_t>(GetParam())];
        if (!table_.runnable) GTEST_SKIP() << table_.kernels->name << " not available here";
    }
    const VectorKernels& k() const { return *table_.kernels; }
    VectorTable table_{};
};

// Whether this processor runs the AVX2 or the AVX-512 kernels (the kernels' own rule over the
// tree's processor probe, without environment switches): for the tiles outside the tables.
inline bool HostRunsAvx2() {
    return AllVectorTables()[0].runnable;
}
inline bool HostRunsAvx512() {
    return AllVectorTables()[1].runnable;
}

inline std::string TableName(const ::testing::TestParamInfo<int>& info) {
    return AllVectorTables()[static_cast<std::size_t>(info.param)].kernels->name;
}

}  // namespace zizir::detail::kernels::testing

#define ZZ_PER_ISA_TABLE(Suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Isa, Suite,                                                                                \
        ::testing::Range(0, static_cast<int>(::zizir::detail::kernels::AllVectorTables().size())), \
        ::zizir::detail::kernels::testing::TableName)
