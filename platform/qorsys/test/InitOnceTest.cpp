/*
 * Checks that InitOnce fills a shared pointer with one build under concurrent calls, and that a
 * build that throws leaves it null for the next call to try again.
 */
#include "qorsys/InitOnce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(InitOnce, ConcurrentFirstCallsBuildOnce)
{
    static std::vector<int>* table = nullptr;
    std::atomic<int> builds{0};
    const InitOnceHelper<std::vector<int>> helper([&](void*) {
        ++builds;
        // Holds the build open so that other threads can arrive while it runs; a quick build might
        // be over before they start.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3});
    });

    std::vector<std::thread> threads;
    std::vector<std::vector<int>*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            InitOnce(&table, helper);
            seen[i] = table;
        });
    }
    // The joins must come before the checks: they make the threads' writes to `seen`, one element
    // each, visible here.
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(builds.load(), 1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(*table, (std::vector<int>{1, 2, 3}));
    for (auto* p : seen)
        EXPECT_EQ(p, table);
}

TEST(InitOnce, FailedBuildIsRetriedAndWrongHolderIsRefused)
{
    static int* value = nullptr;
    int attempts = 0;
    const InitOnceHelper<int> helper([&](void*) -> std::unique_ptr<int> {
        if (++attempts == 1)
            throw std::runtime_error("first build fails");
        return std::make_unique<int>(42);
    });
    EXPECT_THROW(InitOnce(&value, helper), std::runtime_error);
    EXPECT_EQ(value, nullptr);
    InitOnce(&value, helper);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 42);

    boost::any wrong = std::make_shared<long>(1);
    EXPECT_THROW(InitOnceHelper<int>::Get(wrong), boost::bad_any_cast);
}
