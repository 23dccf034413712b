// The highest resident size of a process (with its children summed, when asked) while something runs,
// sampled every few milliseconds from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace testsupport {

class ResidentPeak {
public:
    // pid 0: this process. The first sample is taken before the constructor returns.
    explicit ResidentPeak(pid_t pid = 0, bool children = false)
        : pid_(pid), children_(children), start_(Now()), peak_(start_), sampler_([this] { Sample(); }) {}
    ~ResidentPeak() { Stop(); }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;

    // Ends the sampling; the peak in KiB.
    long Stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }
    long StartKiB() const { return start_; }
    // How far the peak rose above the first sample, in MiB.
    double GrowthMiB() const { return double(std::max(0L, peak_.load() - start_)) / 1024.0; }

private:
    long Now() const {
        long sum = ResidentKiB(pid_);
        if (children_)
            for (pid_t child : ChildrenOf(pid_ > 0 ? pid_ : getpid())) sum += ResidentKiB(child);
        return sum;
    }
    void Sample() {
        while (!done_) {
            const long now = Now();
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(children_ ? 5 : 1));
        }
    }

    const pid_t pid_;
    const bool children_;
    const long start_;
    std::atomic<long> peak_;
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

}  // namespace testsupport
