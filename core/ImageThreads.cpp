#include "core/ImageThreads.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <wx/log.h>

namespace {

// One piece of work, shared by the thread that asked for it and the image thread that runs it.
struct Job {
    explicit Job(const std::function<bool(const std::atomic<bool>&)>& w) : work(w) {}
    const std::function<bool(const std::atomic<bool>&)>& work;  // the caller's; it waits until the job is done or dropped
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool result = false;
};

class Pool {
public:
    static Pool& Get() {
        static Pool* pool = new Pool();  // never destroyed: its threads wait on it until the process ends
        return *pool;
    }

    // Queues job and makes a thread for it when every thread is busy; false when none could be made.
    // A new thread has switched the framework's log off before this returns: a thread that did so
    // only later, with nothing left for it to do, could still be at it while the process ends and the
    // framework's state goes.
    bool Submit(const std::shared_ptr<Job>& job) {
        std::unique_lock<std::mutex> guard(lock_);
        queue_.push_back(job);
        if (queue_.size() > idle_ && threads_ < Most()) {
            try {
                std::thread([this] { Loop(); }).detach();
                ++threads_;
                ready_.wait(guard, [this] { return started_ == threads_; });
            } catch (const std::exception&) {
                if (threads_ == 0) {
                    queue_.pop_back();
                    return false;
                }
            }
        }
        wake_.notify_one();
        return true;
    }

    // Takes job out of the queue; false when a thread has taken it already.
    bool Withdraw(const std::shared_ptr<Job>& job) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = std::find(queue_.begin(), queue_.end(), job);
        if (found == queue_.end()) return false;
        queue_.erase(found);
        return true;
    }

    unsigned Threads() {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }

private:
    static unsigned Most() {
        static const unsigned most = [] {
            const long online = sysconf(_SC_NPROCESSORS_ONLN);
            return online < 1 ? 1u : static_cast<unsigned>(online);
        }();
        return most;
    }

    void Loop() {
        std::optional<wxLogNull> quiet;
        {
            // One thread at a time: the framework makes what keeps its log state on first use.
            std::lock_guard<std::mutex> guard(lock_);
            quiet.emplace();
            ++started_;
        }
        ready_.notify_all();
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ++idle_;
                wake_.wait(guard, [this] { return !queue_.empty(); });
                --idle_;
                job = queue_.front();
                queue_.pop_front();
            }
            bool result = false;
            if (!job->cancelled) {
                try {
                    result = job->work(job->cancelled);
                } catch (...) {
                    result = false;
                }
            }
            std::lock_guard<std::mutex> guard(job->lock);
            job->result = result;
            job->done = true;
            job->ended.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> queue_;
    size_t idle_ = 0;
    unsigned threads_ = 0;
    unsigned started_ = 0;  // threads whose log is off
};

thread_local ImageWorkWatch* t_watch = nullptr;

}  // namespace

bool ImageThreads::Run(const std::function<bool(const std::atomic<bool>& cancelled)>& work) {
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>(work);
    } catch (const std::exception&) {
        return false;
    }
    Pool& pool = Pool::Get();
    if (!pool.Submit(job)) return false;
    std::unique_lock<std::mutex> guard(job->lock);
    while (!job->done) {
        job->ended.wait_for(guard, std::chrono::milliseconds(kAskEveryMs));
        if (job->done || job->cancelled) continue;
        guard.unlock();
        if (ImageWorkWatch::GivenUp()) {
            job->cancelled = true;
            if (pool.Withdraw(job)) return false;
        }
        guard.lock();
    }
    return job->result;
}

unsigned ImageThreads::Count() { return Pool::Get().Threads(); }

ImageWorkWatch::ImageWorkWatch(std::function<bool()> giveUp) : giveUp_(std::move(giveUp)), outer_(t_watch) {
    t_watch = this;
}

ImageWorkWatch::~ImageWorkWatch() { t_watch = outer_; }

bool ImageWorkWatch::GivenUp() { return t_watch && t_watch->giveUp_ && t_watch->giveUp_(); }
