// Helpers of the benchmarks that time the OCR models and pages against the reference runtime:
// both sides run as child processes pinned to the same cores with the same thread count.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zizir::bench {

// s quoted for the shell.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Thread counts to measure: 1 and 4, or the list in "ZZ_BENCH_THREAD_COUNTS" (e.g. "1,2,8").
inline std::vector<int> ThreadCounts() {
    std::vector<int> out;
    const char* e = std::getenv("ZZ_BENCH_THREAD_COUNTS");
    std::string text = e && *e ? e : "1,4";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t j = text.find(',', i);
        const int n = std::atoi(text.substr(i, j == std::string::npos ? j : j - i).c_str());
        if (n > 0) out.push_back(n);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// The first n CPUs this process may run on, as a taskset list; empty when there are fewer.
inline std::string CoreList(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::string list;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        list += (taken ? "," : "") + std::to_string(c);
        ++taken;
    }
    return taken == n ? list : std::string();
}

// The number a command prints first; -1 when it fails.
inline double ReadNumber(const std::string& cmd) {
    double v = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128] = {0};
        if (std::fgets(buf, sizeof buf, p)) v = std::atof(buf);
        if (::pclose(p) != 0) v = -1;
    }
    return v;
}

// The middle value; -1 for none.
inline double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace zizir::bench
