// The threads that decode, scale and encode pictures. The framework's image handlers may log (the PNG
// handler reports a broken file even when asked to be quiet), a log call on a connection thread would be
// queued for the GUI and shown there as a dialog, and the framework keeps log state for every thread
// that touches its log, which connection threads, coming and going, would leave behind one by one. So
// pictures are worked on by a few threads of their own, as many as there are cores at most, made as
// they are needed and kept for the process's life, each with the framework's log switched off.
#pragma once

#include <atomic>
#include <functional>

class ImageThreads {
public:
    // Runs job on an image thread and waits for its result; false when it could not run. Meanwhile it
    // asks the calling thread's ImageWorkWatch every kAskEveryMs: once that gives up, a job that has not
    // started is dropped, and a running one sees its cancelled flag raised, upon which its reads of the
    // picture fail so that the decoder ends early; the wait lasts until it has returned (false).
    static bool Run(const std::function<bool(const std::atomic<bool>& cancelled)>& job);

    // How many image threads exist now (tests).
    static unsigned Count();

    static constexpr unsigned kAskEveryMs = 100;
};

// While it lives, picture work run by this thread (ImageThreads::Run) is given up once giveUp answers
// true: the request it serves has been abandoned, or the server stops. giveUp is asked on the thread
// that made the watch, never under a lock of the image threads.
class ImageWorkWatch {
public:
    explicit ImageWorkWatch(std::function<bool()> giveUp);
    ~ImageWorkWatch();
    ImageWorkWatch(const ImageWorkWatch&) = delete;
    ImageWorkWatch& operator=(const ImageWorkWatch&) = delete;

    // Whether the thread's picture work is to be given up (false without a watch).
    static bool GivenUp();

private:
    std::function<bool()> giveUp_;
    ImageWorkWatch* outer_;
};
