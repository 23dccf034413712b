// The undefined-behaviour build ends a program at its first report, so that a test which makes one
// fails rather than printing it and passing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Shape {
    virtual ~Shape() = default;
};
struct Circle : Shape {
    int radius = 1;
};
struct Square : Shape {};

// Kept out of reach of the optimiser, so each fault happens when the program runs.
volatile int g_big = INT_MAX;
volatile int g_shift = 40;

int DowncastToTheWrongClass() {
    Square square;
    Shape* volatile shape = &square;
    return static_cast<Circle*>(shape)->radius;
}
int OverflowASignedSum() { return g_big + 1; }
int ShiftPastTheWidth() { return 1 << g_shift; }

}  // namespace

TEST(SanitizerBuild, EveryUndefinedBehaviourReportEndsTheProgram) {
    if (std::string(CALVORO_SANITIZE) != "undefined") GTEST_SKIP() << "only the undefined-behaviour build checks";
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const struct {
        const char* what;
        int (*fault)();
        const char* report;
    } cases[] = {
        {"a downcast to the wrong class", DowncastToTheWrongClass,
         "runtime error: downcast of address .* which does not point to an object of type 'Circle'"},
        {"a signed overflow", OverflowASignedSum, "runtime error: signed integer overflow"},
        {"a shift past the width", ShiftPastTheWidth, "runtime error: shift exponent 40 is too large"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                const int result = c.fault();
                fprintf(stderr, "went on with %d\n", result);
                exit(0);
            },
            c.report)
            << c.what;
    }
}
