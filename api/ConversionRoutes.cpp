// The conversion routes: queue a conversion, list the queued, running and finished ones, cancel one,
// and delete a finished one with its file.
#include "api/ConversionRoutes.h"

#include <errno.h>
#include <sys/stat.h>

#include <list>
#include <stdexcept>

#include "api/HttpListener.h"
#include "api/StreamRequest.h"
#include "core/FileMaker.h"
#include "core/State.h"
#include "kivlib/PosixFd.h"
#include "kivlib/kiv_text.h"
#include "kivlib/kiv_xml.h"
#include "media/IOfflineTranscode.h"
#include "media/TranscodeParams.h"

namespace {

// Joined with the converted file's name, this forms the destination virtual path handed to the
// queue, for example "/video/cache/offline/a.mkv".
const char kOfflineUrlPath[] = "/video/cache/offline/";

// Any state other than Active and Finished reads as "Queued".
const char* StateName(ConversionState state) {
    if (state == Active) return "Active";
    if (state == Finished) return "Finished";
    return "Queued";
}

// A null queue becomes an exception before any reply or document is built.
IOfflineTranscode& Queue(IOfflineTranscode* queue) {
    if (!queue) throw std::runtime_error("The conversion queue is not available");
    return *queue;
}

// The queue writes only into a folder of its own, never through a link (it would refuse the job): a
// refusal says which it is, or why the folder could not be looked at.
void RequireOwnOfflineFolder(const std::string& offline) {
    struct stat st;
    // lstat, unlike stat, reports a link itself rather than its target, so the link check below
    // can see it.
    if (::lstat(offline.c_str(), &st) != 0)
        throw std::runtime_error("Cannot convert: the cache folder's offline folder cannot be looked at: " +
                                 kivposix::ErrnoText(errno));
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error("Cannot convert: the cache folder's offline folder is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Cannot convert: the cache folder's offline folder is no folder");
}

}  // namespace

void StartConversion(const std::wstring& outputPath, const std::wstring& inputPath, const std::string& srcVirtualPath,
                     const std::string& body, IOfflineTranscode* queue, const std::string& dstVirtualPath,
                     IMetadataFactory* metadata, int32_t threads) {
    TranscodeParams params;
    params.OutputPath = outputPath;
    params.InputPath = inputPath;
    ParseStreamRequest(params, body);
    // This is set after the body is parsed, so any thread count the body carries is overwritten.
    params.Threads = threads;
    ChooseTracksAndAspect(params, inputPath, metadata);
    // A missing queue and a refused job give the same error.
    if (!queue || !queue->Enqueue(srcVirtualPath, dstVirtualPath, params))
        throw std::runtime_error("Attempting to start offline conversion failed");
}

void HttpListener::RequestConversion(const std::string& rest, const std::string& body) {
    try {
        // Any path that is not a listed regular file under a share throws here and reaches the 404
        // below.
        const std::wstring path = ResolveSharedVideo(rest);
        const std::wstring folder = state_->GetCacheFolder() + L"/offline/";
        // The folder is created before it is checked. The check is given the name without the
        // trailing slash, because a trailing slash would make lstat follow a link.
        fileMaker_->MakeDirectory(folder);
        RequireOwnOfflineFolder(kivm::ToUTF8Ex(state_->GetCacheFolder() + L"/offline"));
        const std::wstring fileName = kivm::get_file_from_path(path);
        // The thread count comes from the configured core percentage and the CPU count.
        const int32_t threads = ThreadsForShare(state_->GetCCorePercent(), state_->GetCpuCount());
        // The output keeps the source's file name in the offline folder, and that name also ends
        // the destination virtual path.
        StartConversion(folder + fileName, path, rest, body, offlineTranscode_,
                        kOfflineUrlPath + kivm::str_conv(fileName), metadataFactory_, threads);
        SendSuccessMsg("Success", 200);
    } catch (const std::exception& e) {
        // Every failure, including a refused job, is answered with 404 and the exception text.
        SendErrorMsg(e.what(), 404);
    }
}

std::string HttpListener::BuildConversionStatusXml(IOfflineTranscode* queue, const std::string& urlBase,
                                                   IFileMaker* files, bool showAll) {
    xml_element root("Calvoro");
    xml_element& list = root.add_child("files");
    for (const ConversionStatus& row : Queue(queue).GetConversions()) {
        xml_element& entry = list.add_child("convertVideo");
        entry.add_child("filename", "/" + kivm::ToUTF8Ex(row.SrcVirtualPath));
        // A row with no file path yet gets an empty date.
        entry.add_child("date", row.FilePath.empty() ? std::string() : files->GetModifiedTime(row.FilePath));
        // With showAll set, each row shows "*" in place of its client identifier.
        entry.add_child("clientIdentifier", showAll ? std::string("*") : kivm::ToUTF8Ex(row.ClientIdentifier));
        entry.add_child("status", StateName(row.state));
        // Only finished rows carry a URL and size, and only active rows carry progress, so queued
        // rows have neither.
        if (row.state == Finished) {
            entry.add_child("URL", urlBase + row.DstVirtualPath);
            entry.add_child("TotalBytes", numstr::ToStr(row.TotalBytes));
        } else if (row.state == Active) {
            entry.add_child("elapsedSeconds", numstr::ToStr(row.elapsedSeconds, 0, 2, 2));
            entry.add_child("percentComplete", numstr::ToStr(row.percentComplete, 0, 2, 2));
        }
    }
    return kiv_xml::dump_xml(root, 0);
}

void HttpListener::GetConversionStatus() {
    std::string host;
    // This throw is not caught here, so it leaves the handler, unlike the errors of the other
    // routes.
    if (!GetRequestHeader("Host", host)) throw std::runtime_error("Host not provided in HTTP request");
    SendXml(BuildConversionStatusXml(offlineTranscode_, "http://" + host, fileMaker_, state_->GetShowAllConversions()),
            200);
}

void HttpListener::CancelConversion(const std::string& rest) {
    IOfflineTranscode& queue = Queue(offlineTranscode_);
    bool matched = false;
    // Every matching row is cancelled, not just the first. The comparison uses the UTF-8 form of
    // the source path against rest as it arrives.
    for (const ConversionStatus& row : queue.GetConversions()) {
        if (kivm::ToUTF8Ex(row.SrcVirtualPath) != rest) continue;
        queue.Cancel(row.SrcVirtualPath);
        matched = true;
    }
    // A miss is still answered with 200.
    SendText(matched ? std::string("Deleted") : "Not found [" + rest + "]", 200);
}

void HttpListener::DeleteConversion(const std::string& rest) {
    std::list<FinishedConversion> matched;
    // All finished entries with this destination are gathered first and then handed over together.
    for (const FinishedConversion& entry : state_->GetFinishedConversions()) {
        if (entry.DstVirtualPath == rest) matched.push_back(entry);
    }
    if (matched.empty()) {
        SendText("Not found [" + rest + "]", 200);
        return;
    }
    // The state is saved before any file goes; a save that fails deletes nothing and keeps the entry.
    std::string problem;
    // The failure propagates to the caller, and no reply is sent here.
    if (!state_->DeleteFinishedConversions(matched, problem))
        throw std::runtime_error("The conversion was not deleted: the server could not save its state");
    SendText("Deleted", 200);
}
