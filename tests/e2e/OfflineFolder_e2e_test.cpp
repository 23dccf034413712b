// The offline folder of the real server (calvoro -s): a start never deletes a file the conversion queue
// did not write, nor anything through a link, while what a killed conversion left still goes, and a
// finished conversion that no saved state.xml lists; finished conversions that a stored state.xml names
// by path are listed and served as before.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/HttpTestClient.h"
#include "e2e/E2eServer.h"
#include "media/MediaTestSupport.h"
#include "support/ServerProcess.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::ServerProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const char kDevice[] = "e2e-offline-device";

// state.xml with the shared folder, the device, the cache folder chosen in the preferences and one
// finished conversion named by its path, as a stored file names it; and, to make the file larger,
// `more` finished conversions of files that are gone.
std::string StateWith(const std::string& clips, const std::string& cache, int port, int more = 0) {
    std::string others;
    for (int i = 0; i < more; ++i)
        others += "<Entry><DstVirtualPath>/video/cache/offline/old-" + std::to_string(i) +
                  ".mp4</DstVirtualPath><SrcVirtualPath>Clips/old.mp4</SrcVirtualPath><TotalBytes>9</TotalBytes>"
                  "<FilePath>" + cache + "/offline/old-" + std::to_string(i) + ".mp4</FilePath></Entry>";
    return "<?xml version=\"1.0\"?>\n<CalvoroState><VideoFolders><Folder><Path>" + clips +
           "</Path><Alias>Clips</Alias></Folder></VideoFolders><Authorized><UniqueID>" + kDevice +
           "</UniqueID></Authorized><FinishedConv><Entry><DstVirtualPath>/video/cache/offline/done.mp4</DstVirtualPath>"
           "<SrcVirtualPath>Clips/done.mp4</SrcVirtualPath><TotalBytes>9</TotalBytes><FilePath>" + cache +
           "/offline/done.mp4</FilePath><ClientIdentifier>pad</ClientIdentifier></Entry>" + others +
           "</FinishedConv><HttpPort>" + std::to_string(port) + "</HttpPort><CacheFolder>" + cache +
           "</CacheFolder><UpnpEnabled>0</UpnpEnabled></CalvoroState>\n";
}

class OfflineFolderE2e : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATED_NETWORK();
        std::filesystem::create_directories(clips);
        std::filesystem::create_directories(cache);
        std::filesystem::create_directories(home.path() + "/Calvoro");
        WriteFile(home.path() + "/Calvoro/state.xml", StateWith(clips, cache, port));
    }
    bool Start() {
        server.reset(new ServerProcess(home.path()));
        if (!e2etest::StartServing(*server, port)) return false;
        session = e2etest::PairedSession(port, kDevice);
        return !session.empty();
    }
    httptest::Reply Get(const std::string& target) const {
        httptest::Connection client(port);
        return client.Request("GET " + target + "?SessionID=" + session + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\n\r\n",
                              60000);
    }
    bool Stop() {
        server->Signal(SIGTERM);
        return server->WaitExit(30s);
    }
    // Every regular file below folder (links not followed) with its content.
    static std::map<std::string, std::string> FilesBelow(const std::string& folder) {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            if (e.is_regular_file() && !e.is_symlink()) files[e.path()] = ReadFile(e.path());
        return files;
    }

    // The long clip whose conversion the tests interrupt, shared as Clips/long.mp4.
    void ShareLongClip() {
        std::filesystem::copy_file(
            mediatest::MakeClip("e2e-offline-long.mp4",
                                {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=120", "-f", "lavfi", "-i",
                                 "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
            clips + "/long.mp4", std::filesystem::copy_options::overwrite_existing);
    }
    bool QueueLongClip() {
        httptest::Connection client(port);
        const httptest::Reply queued = client.Request(
            httptest::Post("/video/convert/Clips/long.mp4?SessionID=" + session,
                           "<Convert><ClientIdentifier>pad</ClientIdentifier></Convert>"));
        return queued.status == 200;
    }
    // The work folder in offline once ffmpeg has begun to write its output there; empty after a minute.
    static std::string WorkFolderBeingWritten(const std::string& offline) {
        for (int i = 0; i < 600; ++i) {
            for (const auto& e : std::filesystem::directory_iterator(offline)) {
                std::error_code error;
                const std::string output = e.path().string() + "/long.mp4";
                if (e.path().filename().string().rfind(".converting-", 0) == 0 &&
                    std::filesystem::file_size(output, error) > 0 && !error)
                    return e.path();
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::string();
    }

    TempDir home, media;
    const std::string clips = media.path() + "/Clips";
    // The cache folder the user chose in the preferences.
    const std::string cache = media.path() + "/My Cache";
    const int port = testsupport::FreePort();
    std::unique_ptr<ServerProcess> server;
    std::string session;
};

// The user's files in a cache folder's "offline" folder survive every start: plain files, files named
// as the queue names its own, and whatever an "offline" that is a link points to.
TEST_F(OfflineFolderE2e, StartsLeaveTheUsersFilesAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string& offline, const std::string& elsewhere)> make;
    };
    const Case cases[] = {
        {"a folder of the user's",
         [](const std::string& offline, const std::string&) {
             std::filesystem::create_directories(offline + "/.converting-0123456789abcdef");
             for (const char* name : {"holiday.mp4", "thesis.pdf", "film.mp4.1", "film.mp4123.stderr.txt",
                                      ".converting-0123456789abcdef/film.mp4"})
                 WriteFile(offline + "/" + name, std::string("the user's ") + name);
         }},
        {"a link to another folder",
         [](const std::string& offline, const std::string& elsewhere) {
             for (const char* name : {"holiday.mp4", "thesis.pdf", "done.mp4"})
                 WriteFile(elsewhere + "/" + name, std::string("the user's ") + name);
             ASSERT_EQ(0, symlink(elsewhere.c_str(), offline.c_str()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string offline = cache + "/offline", elsewhere = media.path() + "/elsewhere";
        std::filesystem::remove_all(offline);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        c.make(offline, elsewhere);
        if (!std::filesystem::is_symlink(offline)) WriteFile(offline + "/done.mp4", "converted");
        const std::map<std::string, std::string> before = FilesBelow(media.path());

        for (int start = 0; start < 2; ++start) {
            ASSERT_TRUE(Start()) << server->LogText();
            // The stored conversion is listed and, where its folder is real, served by its name.
            const httptest::Reply status = Get("/video/convertstatus/");
            EXPECT_NE(std::string::npos, status.body.find("/video/cache/offline/done.mp4")) << status.body;
            if (!std::filesystem::is_symlink(offline)) {
                EXPECT_EQ("converted", Get("/video/cache/offline/done.mp4").body);
            }
            ASSERT_TRUE(Stop());
            EXPECT_EQ(before, FilesBelow(media.path()));
        }
    }
}

// kill -9 in the middle of a conversion: its partial output and ffmpeg's log stay until the next start,
// which removes them and nothing of the user's beside them, even where names look alike.
TEST_F(OfflineFolderE2e, AKilledConversionIsRemovedAtTheNextStartAndNothingElse) {
    ShareLongClip();
    const std::string offline = cache + "/offline";
    std::filesystem::create_directories(offline);
    WriteFile(offline + "/done.mp4", "converted");
    for (const char* name : {"holiday.mp4", "long.mp4.1", "long.mp4777.stderr.txt"})
        WriteFile(offline + "/" + name, std::string("the user's ") + name);
    const std::map<std::string, std::string> before = FilesBelow(offline);

    ASSERT_TRUE(Start()) << server->LogText();
    ASSERT_TRUE(QueueLongClip());
    // Wait for ffmpeg's output in the conversion's own folder.
    const std::string work = WorkFolderBeingWritten(offline);
    ASSERT_FALSE(work.empty()) << server->LogText();
    const std::vector<pid_t> children = testsupport::ChildrenOf(server->Pid());
    server->Signal(SIGKILL);
    ASSERT_TRUE(server->WaitExit(30s));
    for (pid_t child : children) kill(child, SIGKILL);  // the orphaned ffmpeg
    ASSERT_TRUE(PathExists(work + "/long.mp4"));

    ASSERT_TRUE(Start()) << server->LogText();
    EXPECT_FALSE(PathExists(work));
    EXPECT_EQ(before, FilesBelow(offline));
    EXPECT_NE(std::string::npos, server->LogText().find("Removed what an unfinished conversion left: " + work));
    ASSERT_TRUE(Stop());
}

// The data folder's disk is full when a conversion finishes, so the state that lists it cannot be saved;
// the running server lists it all the same. Killed before any save could list it, the server's next
// start removes the finished file and nothing else; stopped once there is room again, the stop saves
// the state, and the file stays and is listed at the next start.
TEST_F(OfflineFolderE2e, AFinishedConversionThatNoSavedStateListsGoesAtTheNextStart) {
    ShareLongClip();
    const std::string offline = cache + "/offline", converted = offline + "/long.mp4";
    const std::string record = home.path() + "/Calvoro/OfflineWorkFolders.txt";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed while the disk is full" : "stopped once there is room");
        testsupport::SmallDisk disk(home.path(), 1024 * 1024);
        ASSERT_TRUE(disk.Mounted()) << disk.Error();
        std::filesystem::create_directories(home.path() + "/Calvoro");
        // A state.xml of many pages: what the queue removes from the data folder meanwhile (its record,
        // a page at most) leaves too little room for a save.
        WriteFile(home.path() + "/Calvoro/state.xml", StateWith(clips, cache, port, 300));
        std::filesystem::remove_all(offline);
        std::filesystem::create_directories(offline);
        WriteFile(offline + "/done.mp4", "converted");
        for (const char* name : {"holiday.mp4", "long.mp4.1", "long.mp4777.stderr.txt"})
            WriteFile(offline + "/" + name, std::string("the user's ") + name);
        const std::map<std::string, std::string> before = FilesBelow(offline);

        ASSERT_TRUE(Start()) << server->LogText();
        ASSERT_TRUE(QueueLongClip());
        ASSERT_FALSE(WorkFolderBeingWritten(offline).empty()) << server->LogText();
        // ffmpeg is held while the disk fills, so the conversion cannot finish before it is full.
        const std::vector<pid_t> children = testsupport::ChildrenOf(server->Pid());
        for (pid_t child : children) kill(child, SIGSTOP);
        ASSERT_FALSE(PathExists(converted));
        ASSERT_TRUE(disk.Fill());
        for (pid_t child : children) kill(child, SIGCONT);
        bool listed = false;
        for (int i = 0; i < 3000 && !listed; ++i) {
            const httptest::Reply status = Get("/video/convertstatus/");
            listed = status.body.find("/video/cache/offline/long.mp4</URL>") != std::string::npos;
            if (!listed) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(listed);
        EXPECT_TRUE(PathExists(converted));
        EXPECT_EQ(std::string::npos, ReadFile(home.path() + "/Calvoro/state.xml").find("long.mp4"));
        if (killed) {
            server->Signal(SIGKILL);
            ASSERT_TRUE(server->WaitExit(30s));
            disk.Free();
        } else {
            disk.Free();
            ASSERT_TRUE(Stop());
            EXPECT_NE(std::string::npos, ReadFile(home.path() + "/Calvoro/state.xml").find("long.mp4"));
        }

        ASSERT_TRUE(Start()) << server->LogText();
        const httptest::Reply status = Get("/video/convertstatus/");
        EXPECT_NE(std::string::npos, status.body.find("/video/cache/offline/done.mp4")) << status.body;
        if (killed) {
            EXPECT_FALSE(PathExists(converted));
            EXPECT_EQ(std::string::npos, status.body.find("/video/cache/offline/long.mp4")) << status.body;
            EXPECT_NE(std::string::npos,
                      server->LogText().find("Removed a finished conversion that the state never saved: " + converted));
        } else {
            EXPECT_GT(std::filesystem::file_size(converted), 1000u);
            EXPECT_NE(std::string::npos, status.body.find("/video/cache/offline/long.mp4</URL>")) << status.body;
        }
        // Nothing of the queue's is left in the offline folder or the record, and nothing else went.
        std::map<std::string, std::string> after = FilesBelow(offline);
        after.erase(converted);
        EXPECT_EQ(before, after);
        EXPECT_FALSE(PathExists(record));
        ASSERT_TRUE(Stop());
        server.reset();
        std::filesystem::remove(converted);
    }
}

}  // namespace
