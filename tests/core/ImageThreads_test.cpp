// The image threads: several pictures at once, never more threads than cores, and picture work that its
// caller gives up is dropped before it starts or told to stop, and waited out, once it runs.
#include "core/ImageThreads.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

unsigned Cores() { return unsigned(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

// Polls until done() or the time is up.
template <class Done>
bool Within(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Jobs that each wait until all of them run: they finish only when they run together.
TEST(ImageThreads, SeveralPicturesAreWorkedOnAtOnce) {
    const unsigned together = std::min(4u, Cores());
    std::atomic<unsigned> running{0};
    std::vector<int> results(together, -1);
    std::vector<std::thread> callers;
    for (unsigned i = 0; i < together; ++i) {
        callers.emplace_back([&, i] {
            results[i] = ImageThreads::Run([&](const std::atomic<bool>&) {
                ++running;
                return Within(std::chrono::seconds(30), [&] { return running.load() == together; });
            });
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (unsigned i = 0; i < together; ++i) EXPECT_EQ(1, results[i]) << i;
    EXPECT_LE(ImageThreads::Count(), Cores());
}

TEST(ImageThreads, WorkGivenUpBeforeItStartsNeverRuns) {
    // Every thread busy until released, so the next job waits in the queue.
    std::atomic<bool> release{false};
    std::atomic<unsigned> busy{0};
    std::vector<std::thread> blockers;
    for (unsigned i = 0; i < Cores(); ++i) {
        blockers.emplace_back([&] {
            ImageThreads::Run([&](const std::atomic<bool>&) {
                ++busy;
                return Within(std::chrono::seconds(60), [&] { return release.load(); });
            });
        });
    }
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return busy.load() == Cores(); }));

    std::atomic<bool> ran{false}, gone{false};
    bool result = true;
    std::thread waiting([&] {
        ImageWorkWatch watch([&] { return gone.load(); });
        result = ImageThreads::Run([&](const std::atomic<bool>&) {
            ran = true;
            return true;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * ImageThreads::kAskEveryMs));
    const auto left = std::chrono::steady_clock::now();
    gone = true;
    waiting.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    release = true;
    for (std::thread& blocker : blockers) blocker.join();

    EXPECT_FALSE(result);
    EXPECT_FALSE(ran.load());
    EXPECT_LT(seconds, 20.0) << "the caller waited for a thread to be free";
    EXPECT_LE(ImageThreads::Count(), Cores());
}

// A running job sees its flag once its caller gives up, and the caller returns only after the job has.
TEST(ImageThreads, RunningWorkGivenUpIsToldAndWaitedOut) {
    std::atomic<bool> started{false}, gone{false}, sawCancel{false}, returned{false};
    bool result = true;
    bool returnedFirst = false;
    std::thread caller([&] {
        ImageWorkWatch watch([&] { return gone.load(); });
        result = ImageThreads::Run([&](const std::atomic<bool>& cancelled) {
            started = true;
            sawCancel = Within(std::chrono::seconds(60), [&] { return cancelled.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what is left of the decoding
            returned = true;
            return false;
        });
        returnedFirst = returned.load();
    });
    ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return started.load(); }));
    gone = true;
    caller.join();
    EXPECT_TRUE(sawCancel.load());
    EXPECT_TRUE(returnedFirst) << "the caller left while its job still ran";
    EXPECT_FALSE(result);
}

// Watches nest: the inner one answers while it lives, then the outer one again.
TEST(ImageThreads, WatchesNestPerThread) {
    EXPECT_FALSE(ImageWorkWatch::GivenUp());
    ImageWorkWatch outer([] { return true; });
    EXPECT_TRUE(ImageWorkWatch::GivenUp());
    {
        ImageWorkWatch inner([] { return false; });
        EXPECT_FALSE(ImageWorkWatch::GivenUp());
        bool other = true;
        std::thread([&] { other = ImageWorkWatch::GivenUp(); }).join();
        EXPECT_FALSE(other) << "another thread has no watch";
    }
    EXPECT_TRUE(ImageWorkWatch::GivenUp());
}

TEST(ImageThreads, ManyShortLivedCallersLeaveNoMoreThreadsThanCores) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < 20; ++i)
            callers.emplace_back([] { EXPECT_TRUE(ImageThreads::Run([](const std::atomic<bool>&) { return true; })); });
        for (std::thread& caller : callers) caller.join();
    }
    EXPECT_GE(ImageThreads::Count(), 1u);
    EXPECT_LE(ImageThreads::Count(), Cores());
}

}  // namespace
