// Wait bounds in a GoogleTest program: the running test named as CTest names
// it, and a bound on each test as a whole, below CTest's time-out, for a wait
// that has no bound of its own.
#pragma once

#include "waitbound.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

inline std::string currentGoogleTest(const std::string& prefix)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
        return prefix + "(between tests)";
    return prefix + test->test_suite_name() + "." + test->name();
}

class BoundEachTest : public ::testing::EmptyTestEventListener {
public:
    BoundEachTest(int boundSeconds, std::string waitedOn)
        : seconds(boundSeconds), what(std::move(waitedOn))
    {}
    void OnTestStart(const ::testing::TestInfo&) override
    {
        bound = std::make_unique<WaitBound>(what, seconds);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { bound.reset(); }

private:
    int seconds;
    std::string what;
    std::unique_ptr<WaitBound> bound;
};

// Names the tests with `prefix` (the CTest component, "zarnexapi."); with
// `testSeconds` > 0, bounds each test to that, the bound's message naming
// `waitedOn`.
inline bool
boundGoogleTests(std::string prefix, int testSeconds = 0,
                 std::string waitedOn = "what the test waits on (the channel, its peer or a child)")
{
    nameTestsWith([prefix] { return currentGoogleTest(prefix); });
    if (testSeconds > 0)
        ::testing::UnitTest::GetInstance()->listeners().Append(
            new BoundEachTest(testSeconds, std::move(waitedOn)));
    return true;
}
