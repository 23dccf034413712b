// "/video/convert/", "/video/convertstatus/", "/video/convertcancel/" and "/video/convertdelete/" through
// the request loop on loopback, with a queue that records what it is asked and lists set rows.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "RouteTestSupport.h"
#include "api/StreamRequest.h"
#include "kivlib/kiv_text.h"
#include "kivlib/kiv_xml.h"
#include "media/FfmpegMetadataParser.h"
#include "media/IOfflineTranscode.h"

namespace {

using routetest::ErrorMsg;
using routetest::SuccessMsg;

// A transcode queue that does no work. Enqueue records each accepted job, or refuses when refuse
// is set. GetConversions returns whatever the test put in rows, and Cancel records each source it
// is given.
class RecordingQueue : public IOfflineTranscode {
public:
    bool Enqueue(const std::string& src, const std::string& dst, const TranscodeParams& params) override {
        if (refuse) return false;
        jobs.push_back(OfflineJob{params, src, dst});
        return true;
    }
    // Never has work to run.
    bool Pump() override { return false; }
    std::list<ConversionStatus> GetConversions() override { return rows; }
    void Cancel(const std::wstring& src) override { cancelled.push_back(src); }

    // When true, Enqueue answers false and records nothing.
    bool refuse = false;
    std::vector<OfflineJob> jobs;
    std::list<ConversionStatus> rows;
    std::vector<std::wstring> cancelled;
};

// The real file service, except that making a folder does nothing: the folder is gone the moment after
// it was made, as when someone removes it at once.
class FolderVanishingFiles : public IFileMaker {
public:
    explicit FolderVanishingFiles(IFileMaker* real) : real_(real) {}
    boost::shared_ptr<IBlockingStream> OpenForWrite(const std::wstring& p) override { return real_->OpenForWrite(p); }
    boost::shared_ptr<IBlockingStream> OpenForRead(const std::wstring& p) override { return real_->OpenForRead(p); }
    bool Exists(const std::wstring& p) override { return real_->Exists(p); }
    std::string GetModifiedTime(const std::wstring& p) override { return real_->GetModifiedTime(p); }
    uint64_t GetFileSize(const std::wstring& p) override { return real_->GetFileSize(p); }
    bool DeleteFile(const std::wstring& p) override { return real_->DeleteFile(p); }
    // The route's later look at the folder therefore finds nothing, which the refusal test expects
    // as No such file or directory.
    void MakeDirectory(const std::wstring&) override {}
    void RemoveDirectory(const std::wstring& p) override { real_->RemoveDirectory(p); }

private:
    IFileMaker* real_;
};

// The texts of one element's children by name, for each convertVideo row.
std::vector<std::map<std::string, std::string>> StatusRows(const std::string& xml) {
    kiv_xml parser;
    std::string error;
    EXPECT_TRUE(parser.parse(xml.data(), xml.size(), error)) << error << xml;
    std::vector<std::map<std::string, std::string>> rows;
    const boost::shared_ptr<xml_element> root = parser.get_parsed_element();
    // A parse failure has already failed the test; no rows are returned for it.
    if (!root) return rows;
    EXPECT_EQ("Calvoro", root->name);
    const xml_element* files = kiv_xml::find_child(*root, "files", false);
    EXPECT_TRUE(files) << xml;
    if (!files) return rows;
    for (const xml_element& row : files->children) {
        EXPECT_EQ("convertVideo", row.name);
        std::map<std::string, std::string> fields;
        // Each child's name followed by a comma, in document order, so tests can check which
        // fields a row has and in what order. It is stored under (order), which no XML element
        // name can be.
        std::string order;
        for (const xml_element& child : row.children) {
            fields[child.name] = child.text;
            order += child.name + ",";
        }
        fields["(order)"] = order;
        rows.push_back(fields);
    }
    return rows;
}

class ConversionRoutes : public ::testing::Test {
protected:
    // The recording queue is installed before the server starts. film.avi holds plain text, so the
    // real probe cannot read facts from it.
    void SetUp() override {
        REQUIRE_ISOLATED_NETWORK();
        server.services.context.OfflineTranscode = &queue;
        movies = server.ShareMoviesWithRealProbe();
        testsupport::WriteFile(movies + "/film.avi", "not really a video");
        cache = kivm::ToUTF8Ex(server.services.state->GetCacheFolder());
        ASSERT_TRUE(server.Start());
        // The session returned here is sent with every request below.
        session = server.Pair(L"convert-device");
    }
    httptest::Reply Convert(const std::string& rest, const std::string& body) {
        return server.Request("POST", "/video/convert/" + rest, session, "Host: 127.0.0.1\r\n", body);
    }
    httptest::Reply Status() { return server.Get("/video/convertstatus/", session, ""); }
    // A finished conversion of Movies/film.avi, its file in the cache folder's offline folder.
    void AddFinishedFilm() {
        std::filesystem::create_directories(cache + "/offline");
        testsupport::WriteFile(cache + "/offline/film.avi", "converted");
        FinishedConversion done;
        done.FilePath = kivm::FromUTF8ExW(cache + "/offline/film.avi");
        done.SrcVirtualPath = "Movies/film.avi";
        done.DstVirtualPath = "/video/cache/offline/film.avi";
        // Nine bytes, the length of the "converted" text written above.
        done.TotalBytes = 9;
        server.services.state->AddFinishedConversion(done);
    }

    RecordingQueue queue;
    routetest::Server server;
    std::string movies, cache;
    uint64_t session = 0;
};

TEST_F(ConversionRoutes, AConversionIsQueuedWithItsPathsAndThreadShare) {
    // A 25 percent CPU share, so the job's thread count can be checked against ThreadsForShare for
    // that share and this machine's CPU count.
    server.services.state->SetCCorePercent(25);
    const httptest::Reply reply =
        Convert("Movies/film.avi", "<Convert><ClientIdentifier>pad-7</ClientIdentifier><Streams Video=\"0\" Audio=\"1\"/>"
                                   "<Resolution width=\"480\" height=\"360\" aspect=\"1.5\"/></Convert>");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(SuccessMsg("Success"), reply.body);
    ASSERT_EQ(1u, queue.jobs.size());
    const OfflineJob& job = queue.jobs[0];
    EXPECT_EQ("Movies/film.avi", job.SrcVirtualPath);
    // The destination's virtual path and the output file both take the source's file name under
    // the cache folder's offline folder.
    EXPECT_EQ("/video/cache/offline/film.avi", job.DstVirtualPath);
    EXPECT_EQ(kivm::FromUTF8ExW(cache + "/offline/film.avi"), job.Params.OutputPath);
    EXPECT_EQ(kivm::FromUTF8ExW(movies + "/film.avi"), job.Params.InputPath);
    EXPECT_EQ(L"pad-7", job.Params.ClientIdentifier);
    EXPECT_EQ(480, job.Params.Width);
    EXPECT_EQ(1, job.Params.AudioIndex);
    EXPECT_EQ(ThreadsForShare(25, server.services.state->GetCpuCount()), job.Params.Threads);
    // The route makes the offline folder as it queues the job.
    EXPECT_TRUE(std::filesystem::is_directory(cache + "/offline"));
}

TEST_F(ConversionRoutes, ConversionsItRefuses) {
    // Tracks left open on a file that is no video: its facts cannot be had.
    httptest::Reply reply = Convert("Movies/film.avi", "<Convert/>");
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Cannot instantiate metaData - corrupt file?"), reply.body);
    // With the queue refusing, a request that names its streams and resolution gets as far as the
    // queue and is answered with its refusal.
    queue.refuse = true;
    reply = Convert("Movies/film.avi", "<Convert><Streams Video=\"0\" Audio=\"1\"/><Resolution aspect=\"1\"/></Convert>");
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Attempting to start offline conversion failed"), reply.body);
    // A source that does not exist is refused with its virtual path in the message.
    reply = Convert("Movies/missing.avi", "<Convert/>");
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Cannot open Movies/missing.avi"), reply.body);
    // An offline folder that is a link: the queue writes nothing through it.
    queue.refuse = false;
    const std::string elsewhere = cache + "-elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::remove_all(cache + "/offline");
    // The offline folder is replaced by a link to a folder outside the cache.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (cache + "/offline").c_str()));
    reply = Convert("Movies/film.avi", "<Convert><Streams Video=\"0\" Audio=\"1\"/><Resolution aspect=\"1\"/></Convert>");
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Cannot convert: the cache folder's offline folder is a symbolic link"), reply.body);
    EXPECT_TRUE(queue.jobs.empty());
    // An offline folder that cannot be looked at is refused with the reason, not taken for a link.
    ASSERT_EQ(0, unlink((cache + "/offline").c_str()));
    FolderVanishingFiles vanishing(server.services.fileMaker.get());
    server.services.context.FileMaker = &vanishing;
    reply = Convert("Movies/film.avi", "<Convert><Streams Video=\"0\" Audio=\"1\"/><Resolution aspect=\"1\"/></Convert>");
    // The real file service goes back right after the one request, before the checks below.
    server.services.context.FileMaker = server.services.fileMaker.get();
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Cannot convert: the cache folder's offline folder cannot be looked at: No such file or directory"),
              reply.body);
    EXPECT_TRUE(queue.jobs.empty());
}

TEST_F(ConversionRoutes, TheStatusListsEveryRow) {
    // With no rows the status still parses and lists none.
    EXPECT_TRUE(StatusRows(Status().body).empty());

    // A file of 1234 bytes for the finished row, whose size and modified time appear in its
    // status.
    testsupport::WriteFile(cache + "/done.avi", std::string(1234, 'x'));
    ConversionStatus active;
    active.SrcVirtualPath = L"Movies/a.avi";
    active.ClientIdentifier = L"pad";
    active.state = Active;
    active.elapsedSeconds = 2.5;
    active.percentComplete = 40.96;
    // Left at its default state, which the status shows as Queued.
    ConversionStatus queued;
    queued.SrcVirtualPath = L"Movies/b.avi";
    queued.ClientIdentifier = L"phone";
    ConversionStatus finished;
    finished.SrcVirtualPath = L"Movies/done.avi";
    finished.FilePath = kivm::FromUTF8ExW(cache + "/done.avi");
    finished.DstVirtualPath = "/video/cache/offline/done.avi";
    finished.ClientIdentifier = L"pad";
    finished.state = Finished;
    finished.TotalBytes = 1234;
    queue.rows = {active, queued, finished};

    // Asked with a Host of media.test:8683, from which the finished row's URL is built.
    const httptest::Reply reply = server.Request("GET", "/video/convertstatus/", session, "Host: media.test:8683\r\n");
    ASSERT_EQ(200, reply.status) << reply.body;
    const auto rows = StatusRows(reply.body);
    ASSERT_EQ(3u, rows.size());
    // Every row has filename, date, clientIdentifier and status. An active row adds its timing and
    // progress, a finished one its URL and size, and a queued one nothing.
    EXPECT_EQ("filename,date,clientIdentifier,status,elapsedSeconds,percentComplete,", rows[0].at("(order)"));
    // The filename is the source's virtual path with a leading slash.
    EXPECT_EQ("/Movies/a.avi", rows[0].at("filename"));
    EXPECT_EQ("", rows[0].at("date"));
    EXPECT_EQ("Active", rows[0].at("status"));
    // Both numbers are written with two decimals, so 2.5 becomes 2.50.
    EXPECT_EQ("2.50", rows[0].at("elapsedSeconds"));
    EXPECT_EQ("40.96", rows[0].at("percentComplete"));
    EXPECT_EQ("filename,date,clientIdentifier,status,", rows[1].at("(order)"));
    EXPECT_EQ("Queued", rows[1].at("status"));
    EXPECT_EQ("phone", rows[1].at("clientIdentifier"));
    EXPECT_EQ("filename,date,clientIdentifier,status,URL,TotalBytes,", rows[2].at("(order)"));
    EXPECT_EQ("Finished", rows[2].at("status"));
    EXPECT_EQ("http://media.test:8683/video/cache/offline/done.avi", rows[2].at("URL"));
    EXPECT_EQ("1234", rows[2].at("TotalBytes"));
    // A finished row's date is its file's modified time, 19 characters long; the active row's date
    // is empty.
    EXPECT_EQ(server.services.fileMaker->GetModifiedTime(finished.FilePath), rows[2].at("date"));
    EXPECT_EQ(19u, rows[2].at("date").size());

    // With every conversion shown, each row's clientIdentifier is given as *.
    server.services.state->SetShowAllConversions(true);
    for (const auto& row : StatusRows(Status().body)) EXPECT_EQ("*", row.at("clientIdentifier"));
}

TEST_F(ConversionRoutes, TheStatusNeedsAHostAndItsWholePath) {
    // With no Host header at all the status is answered 500, even though no row here needs a URL.
    httptest::Reply reply = server.Request("GET", "/video/convertstatus/", session, "");
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(ErrorMsg("Host not provided in HTTP request"), reply.body);
    // Anything after the route's trailing slash makes it an unknown route.
    reply = server.Get("/video/convertstatus/x", session);
    EXPECT_EQ(404, reply.status);
    EXPECT_EQ(ErrorMsg("Unknown GET URI"), reply.body);
}

TEST_F(ConversionRoutes, CancelNamesAConversionByItsSource) {
    ConversionStatus row;
    row.SrcVirtualPath = L"Movies/a b.avi";
    queue.rows = {row};
    // The source is named in the path as it stands, space and all, and matched against the queue's
    // rows.
    httptest::Reply reply = server.Get("/video/convertcancel/Movies/a b.avi", session);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("Deleted", reply.body);
    EXPECT_EQ(std::vector<std::wstring>{L"Movies/a b.avi"}, queue.cancelled);
    // A source that no row has is answered 200 with Not found and the path, and Cancel is not
    // called again.
    reply = server.Get("/video/convertcancel/Movies/other.avi", session);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("Not found [Movies/other.avi]", reply.body);
    EXPECT_EQ(1u, queue.cancelled.size());
}

TEST_F(ConversionRoutes, DeleteRemovesTheFileAndTheEntryAndSaves) {
    AddFinishedFilm();

    // After the route's own slash comes the finished conversion's destination virtual path, which
    // begins with a slash of its own, hence the double slash.
    httptest::Reply reply = server.Get("/video/convertdelete//video/cache/offline/film.avi", session);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("Deleted", reply.body);
    EXPECT_FALSE(testsupport::PathExists(cache + "/offline/film.avi"));
    EXPECT_TRUE(server.services.state->GetFinishedConversions().empty());
    // The state is saved: state.xml still holds the state's root element but no longer names the
    // film.
    const std::string saved = testsupport::ReadFile(kivm::ToUTF8Ex(server.services.DataFolder()) + "/state.xml");
    EXPECT_NE(std::string::npos, saved.find("CalvoroState"));
    EXPECT_EQ(std::string::npos, saved.find("film.avi"));

    // A second delete finds no entry and still answers 200, with Not found.
    reply = server.Get("/video/convertdelete//video/cache/offline/film.avi", session);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("Not found [/video/cache/offline/film.avi]", reply.body);
}

// The state is saved first: a save that fails is answered as a failure and deletes nothing, and the
// conversion is still listed, in memory and in state.xml alike.
TEST_F(ConversionRoutes, ADeleteWhoseSaveFailsDeletesNothing) {
    AddFinishedFilm();
    // Saved first, so state.xml names the film before the failing delete.
    ASSERT_TRUE(server.services.state->Save());
    const std::string data = kivm::ToUTF8Ex(server.services.DataFolder());
    // The save's temporary file cannot be made: a folder holding a file has its name.
    std::filesystem::create_directories(data + "/state.xml.tmp");
    testsupport::WriteFile(data + "/state.xml.tmp/inside", "x");

    httptest::Reply reply = server.Get("/video/convertdelete//video/cache/offline/film.avi", session);
    EXPECT_EQ(500, reply.status);
    EXPECT_EQ(ErrorMsg("The conversion was not deleted: the server could not save its state"), reply.body);
    EXPECT_EQ("converted", testsupport::ReadFile(cache + "/offline/film.avi"));
    EXPECT_EQ(1u, server.services.state->GetFinishedConversions().size());
    EXPECT_NE(std::string::npos, testsupport::ReadFile(data + "/state.xml").find("film.avi"));

    // With the obstacle gone the same delete succeeds, so the earlier failure came from the save
    // alone.
    std::filesystem::remove_all(data + "/state.xml.tmp");
    reply = server.Get("/video/convertdelete//video/cache/offline/film.avi", session);
    EXPECT_EQ("Deleted", reply.body);
    EXPECT_FALSE(testsupport::PathExists(cache + "/offline/film.avi"));
}

}  // namespace
