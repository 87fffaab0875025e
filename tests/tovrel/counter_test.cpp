/*
 * Tests that counter_add stops at INT_MAX instead of overflowing, that it returns the value it
 * stored, and that adds from two threads are all counted. The parameter rows sit at and just
 * around the limit.
 */
#include "tovrel.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace {

struct AddCase {
    int start, n, total;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of AddCase.
void PrintTo(const AddCase &c, std::ostream *os)
{
    *os << c.start << " + " << c.n;
}

class CounterAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(CounterAdd, SaturatesAtTheLimit)
{
    std::atomic<int> counter{GetParam().start};
    EXPECT_EQ(counter_add(&counter, GetParam().n), GetParam().total);
    EXPECT_EQ(counter.load(), GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(
    AroundIntMax, CounterAdd,
    ::testing::Values(AddCase{0, 1, 1}, AddCase{0, 16384, 16384},
                      AddCase{INT_MAX - 16384, 16384, INT_MAX},
                      AddCase{INT_MAX - 16384, 16383, INT_MAX - 1},
                      AddCase{INT_MAX - 1, 1, INT_MAX}, AddCase{INT_MAX - 1, 2, INT_MAX},
                      AddCase{INT_MAX, 1, INT_MAX}, AddCase{INT_MAX, 16384, INT_MAX},
                      AddCase{INT_MAX - 10, 100, INT_MAX}),
    [](const ::testing::TestParamInfo<AddCase> &paramInfo) {
        // Test names must be unique and made of letters, digits and underscores, so a negative
        // number would not work here.
        return std::to_string(paramInfo.param.start) + "_plus_" + std::to_string(paramInfo.param.n);
    });

TEST(CounterAdd, ConcurrentAddsLoseNothing)
{
    std::atomic<int> counter{0};
    auto add = [&] {
        for (int i = 0; i < 100000; i++)
            counter_add(&counter, 3);
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    // 2 threads x 100000 adds x 3 is far below INT_MAX, so saturation cannot hide a lost add.
    EXPECT_EQ(counter.load(), 600000);
}

}  // namespace
