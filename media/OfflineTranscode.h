// The offline conversion queue: converts queued videos one at a time into the cache folder, one small
// step per idle pass of the worker, and records each finished conversion in the state store.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/KivDeleter.h"
#include "media/ConversionWorkFolders.h"
#include "media/IOfflineTranscode.h"
#include "media/ITranscode.h"

class IState;
class IFileMaker;
class IBlockingStream;
class KivThreadMutex;

class OfflineTranscode final : public IOfflineTranscode, public KivDeleter {
public:
    // Empty when the queue's lock cannot be made. workRecord is the file (in the data folder) that lists
    // the work folders of conversions under way; what an earlier run left in them is removed now, and a
    // finished file that it published but the state store does not list. stateRead is false when
    // state.xml was there but could not be read: the store's list of finished conversions is then not
    // what was saved, and no finished file is removed.
    static boost::shared_ptr<IOfflineTranscode> GetInstance(IState* state, ITranscodeFactory* factory,
                                                            IFileMaker* files, const std::wstring& workRecord,
                                                            bool stateRead);

    bool Enqueue(const std::string& srcVirtualPath, const std::string& dstVirtualPath,
                 const TranscodeParams& params) override;
    bool Pump() override;
    std::list<ConversionStatus> GetConversions() override;
    void Cancel(const std::wstring& srcVirtualPath) override;
    void Destroy() override { delete this; }

    // Jobs that may wait in the queue, the running one included.
    static constexpr size_t kMaxJobs = 100;
    // Inputs that ffmpeg reads itself (it must seek in them); the others are fed on standard input.
    static bool RunsFileToFile(const std::wstring& inputPath);

private:
    OfflineTranscode(IState* state, ITranscodeFactory* factory, IFileMaker* files, const std::wstring& workRecord);
    ~OfflineTranscode();

    bool FeedStdinRun();
    bool PollFileToFileRun();
    bool StartFrontJob();
    // Releases the running conversion (stopping its ffmpeg) outside the lock.
    void ReleaseRun();
    void FinishJob(bool succeeded);
    // Saves the state; once a save succeeds, the finished conversions published since the last one are
    // kept for good.
    void KeepOnceSaved(const std::string& dstVirtualPath);
    double StdinPercent();

    boost::shared_ptr<KivThreadMutex> lock_;
    boost::shared_ptr<ITranscodeFromStdin> stdinRun_;
    boost::shared_ptr<ITranscodeFileToFile> fileRun_;
    boost::shared_ptr<IBlockingStream> source_;
    std::list<OfflineJob> queue_;
    IState* state_;
    ITranscodeFactory* factory_;
    IFileMaker* files_;
    uint64_t sourceSize_ = 0;
    std::atomic<bool> cancel_{false};

    // The running conversion's names, kept by the worker thread alone: the output's path and URL path
    // as the job was queued, the suffix its start added to both (0: none), and its work folder.
    struct RunNames {
        std::wstring baseOutput;
        std::string baseDst;
        uint64_t suffix = 0;
        WorkFolder work;
    };
    ConversionWorkFolders workFolders_;
    RunNames run_;
    // Work folders of finished conversions whose save failed (worker thread only): they stay recorded,
    // so that a start removes their files unless a later save lists them, until a save succeeds.
    std::list<WorkFolder> unsaved_;
};
