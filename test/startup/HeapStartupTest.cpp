// The service's heap hook leaves glibc's checks working and refuses an allocator it cannot wipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <string>
#include <vector>

#include "startup/ServiceRun.h"
#include "support/TempDir.h"

namespace vx::test::startup {
namespace {

using ::testing::HasSubstr;

struct Row {
    const char* what;
    std::string preload;  // LD_PRELOAD; empty: none
    std::string where;    // VX_DOUBLE_FREE for the double-free library
    int signal;           // the service ends by this signal, or
    int exitStatus;       // with this status when signal is 0
    const char* stderrText;  // glibc's own report for each double free, as without the hook
    std::string tunables = "";  // GLIBC_TUNABLES; empty: none
};

TEST(HeapStartupTest, DoubleFreeAbortsAndAnotherAllocatorIsRefused) {
#if defined(VX_NO_CRASH_HANDLER)
    GTEST_SKIP() << "sanitizer build: the sanitizer's allocator replaces the heap hook";
#endif
    const std::string unavailable = privateNamespacesUnavailable();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    const std::vector<Row> rows = {
        {"no preload", "", "", 0, 0, ""},
        {"a block freed twice in a thread cache", DOUBLE_FREE_PRELOAD, "cache", SIGABRT, 0,
         "free(): double free detected in tcache 2"},
        {"a block freed twice in a fast bin", DOUBLE_FREE_PRELOAD, "fast", SIGABRT, 0,
         "double free or corruption (fasttop)"},
        {"a block freed twice in a normal bin", DOUBLE_FREE_PRELOAD, "bin", SIGABRT, 0,
         "double free or corruption (!prev)"},
        {"a block freed twice after it merged into the top chunk", DOUBLE_FREE_PRELOAD, "top", SIGABRT, 0,
         "double free or corruption (top)"},
        {"a block freed twice in another arena", DOUBLE_FREE_PRELOAD, "arena", SIGABRT, 0,
         "free(): double free detected in tcache 2"},
        // Arena heaps of four huge pages (8 MiB) rather than 64 MiB.
        {"a block freed twice in another arena, heaps of huge pages", DOUBLE_FREE_PRELOAD, "arena", SIGABRT, 0,
         "free(): double free detected in tcache 2", "glibc.malloc.hugetlb=2"},
        {"jemalloc preloaded", JEMALLOC, "", 0, 78, "malloc is not glibc's"},
    };
    for (const auto& row : rows) {
        if (row.what == std::string("jemalloc preloaded") && row.preload.empty()) {
            std::printf("skipped: %s (libjemalloc2 is not installed)\n", row.what);
            continue;
        }
        TempDir work{"vx-heap"};
        ServiceSetup setup;
        setup.workDirectory = work.path().string();
        setup.arguments = {"--help"};
        if (!row.preload.empty()) {
            setup.environment = {"LD_PRELOAD=" + row.preload, "VX_DOUBLE_FREE=" + row.where};
        }
        if (!row.tunables.empty()) {
            setup.environment.push_back("GLIBC_TUNABLES=" + row.tunables);
        }
        const ServiceRun run = runService(setup);
        ASSERT_FALSE(run.namespacesDenied) << row.what;
        ASSERT_EQ(run.setupError, "") << row.what;
        ASSERT_FALSE(run.timedOut) << row.what;
        if (row.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(run.waitStatus)) << row.what << ": " << run.waitStatus << "\n" << run.err;
            EXPECT_EQ(WTERMSIG(run.waitStatus), row.signal) << row.what;
        } else {
            ASSERT_TRUE(WIFEXITED(run.waitStatus)) << row.what << ": " << run.waitStatus << "\n" << run.err;
            EXPECT_EQ(WEXITSTATUS(run.waitStatus), row.exitStatus) << row.what << "\n" << run.err;
        }
        EXPECT_THAT(run.err, HasSubstr(row.stderrText)) << row.what;
        if (row.exitStatus != 0) {
            // One line that names the cause and the library.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_THAT(run.err, HasSubstr("libjemalloc.so.2")) << run.err;
            EXPECT_EQ(run.out, "") << "refused before anything else";
        }
    }
}

}  // namespace
}  // namespace vx::test::startup
