// What the real server (calvoro -s) writes into its data folder when the disk is full, when it is killed
// in the middle of deleting a conversion, and who may read it: a conversion is deleted only once the
// state is saved, a stop that cannot save says so and why, and state.xml and the log are their owner's.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/HttpTestClient.h"
#include "e2e/E2eServer.h"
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

const char kDevice[] = "e2e-state-device";
const char kTarget[] = "/video/cache/offline/x.mp4";

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string DeleteRequest(const std::string& session) {
    return "GET /video/convertdelete/" + std::string(kTarget) + "?SessionID=" + session +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class StateDiskE2e : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_ISOLATED_NETWORK(); }
    std::string Home() const { return home->path(); }
    std::string Data() const { return Home() + "/Calvoro"; }
    std::string ConvertedFile() const { return Data() + "/cache/offline/x.mp4"; }
    // state.xml with the device and the finished conversion x.mp4 (and its file).
    void Seed() {
        e2etest::SeedState(Home(), {}, kDevice, port, {"x.mp4"});
        std::filesystem::create_directories(Data() + "/cache/offline");
        WriteFile(ConvertedFile(), "a converted video");
    }
    bool Start() {
        server.reset(new ServerProcess(Home()));
        server->CaptureStderr();
        if (!e2etest::StartServing(*server, port)) return false;
        session = e2etest::PairedSession(port, kDevice);
        return !session.empty();
    }
    httptest::Reply Delete() const {
        httptest::Connection client(port);
        return client.Request(DeleteRequest(session), 60000);
    }
    bool StateListsTheConversion() const { return ReadFile(Data() + "/state.xml").find(kTarget) != std::string::npos; }

    std::unique_ptr<TempDir> home{new TempDir};
    const int port = testsupport::FreePort();
    std::unique_ptr<ServerProcess> server;
    std::string session;
};

// With the data folder's disk full the deletion is refused and nothing goes: the file, the entry in
// state.xml and the row of the status list all stay, and a restart lists what is there. Once there is
// room the deletion goes through.
TEST_F(StateDiskE2e, ADeleteThatCannotSaveDeletesNothing) {
    testsupport::SmallDisk disk(Home(), 1024 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Error();
    Seed();
    ASSERT_TRUE(Start()) << server->LogText();
    ASSERT_TRUE(disk.Fill());

    httptest::Reply reply = Delete();
    EXPECT_EQ(500, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("The conversion was not deleted: the server could not save its state"))
        << reply.body;
    EXPECT_EQ("a converted video", ReadFile(ConvertedFile()));
    EXPECT_TRUE(StateListsTheConversion());
    httptest::Connection client(port);
    const httptest::Reply status = client.Request("GET /video/convertstatus/?SessionID=" + session +
                                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(std::string::npos, status.body.find(kTarget)) << status.body;

    disk.Free();
    reply = Delete();
    EXPECT_EQ("Deleted", reply.body);
    EXPECT_FALSE(PathExists(ConvertedFile()));
    EXPECT_FALSE(StateListsTheConversion());
    server->Signal(SIGTERM);
    ASSERT_TRUE(server->WaitExit(30s));
}

// Kills that land anywhere in a deletion: whatever state.xml still lists has its file. A state.xml of a
// few thousand conversions makes each save take long enough for the kills to land inside it; the kills
// sweep from at once to past the time a whole deletion took on this machine, as loaded as it is.
TEST_F(StateDiskE2e, AKillDuringADeletionNeverLeavesAListedConversionWithoutItsFile) {
    std::vector<std::string> finished = {"x.mp4"};
    for (int i = 0; i < 4000; ++i) finished.push_back("other-" + std::to_string(i) + ".mp4");
    const int kills = 24;
    int listedWithoutFile = 0, untouched = 0, deletedWhole = 0;
    std::chrono::microseconds whole{0};
    for (int round = -1; round < kills; ++round) {
        e2etest::SeedState(Home(), {}, kDevice, port, finished);
        std::filesystem::create_directories(Data() + "/cache/offline");
        WriteFile(ConvertedFile(), "a converted video");
        ASSERT_TRUE(Start()) << server->LogText();
        httptest::Connection client(port);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Write(DeleteRequest(session)));
        if (round < 0) {
            // The measuring round: one whole deletion.
            ASSERT_EQ("Deleted", client.ReadReply(60000).body);
            whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
        } else {
            std::this_thread::sleep_for(whole * 3 / 2 * round / (kills - 1));
        }
        server->Signal(SIGKILL);
        ASSERT_TRUE(server->WaitExit(30s));
        const bool listed = StateListsTheConversion(), file = PathExists(ConvertedFile());
        if (round >= 0) {
            listedWithoutFile += listed && !file;
            untouched += listed && file;
            deletedWhole += !listed && !file;
        }
        std::filesystem::remove(Data() + "/CalvoroLog.txt");
    }
    printf("kills during a deletion of %lld us: %d of %d left a listed conversion without its file; untouched %d, "
           "deleted whole %d, file left over %d\n",
           static_cast<long long>(whole.count()), listedWithoutFile, kills, untouched, deletedWhole,
           kills - listedWithoutFile - untouched - deletedWhole);
    EXPECT_EQ(0, listedWithoutFile);
}

// A stop whose save fails says on standard error, and in the log where it can, that the state could not
// be saved and why, and ends with status 1; state.xml is as it was.
TEST_F(StateDiskE2e, AStopThatCannotSaveSaysSoAndWhy) {
    struct Case {
        const char* what;
        size_t diskBytes;  // 0: no small disk
        std::function<void(testsupport::SmallDisk*, const std::string& data)> spoil;
        const char* reason;
        bool logged;
    };
    const Case cases[] = {
        {"the disk is full", 1024 * 1024,
         [](testsupport::SmallDisk* disk, const std::string&) { ASSERT_TRUE(disk->Fill()); },
         "No space left on device", false},
        {"a folder has taken state.xml's name", 0,
         [](testsupport::SmallDisk*, const std::string& data) {
             std::filesystem::remove(data + "/state.xml");
             std::filesystem::create_directories(data + "/state.xml/kept");
         },
         "Is a directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home.reset(new TempDir);
        std::unique_ptr<testsupport::SmallDisk> disk;
        if (c.diskBytes) {
            disk.reset(new testsupport::SmallDisk(Home(), c.diskBytes));
            ASSERT_TRUE(disk->Mounted()) << disk->Error();
        }
        Seed();
        ASSERT_TRUE(Start()) << server->LogText();
        const std::string before = ReadFile(Data() + "/state.xml");
        c.spoil(disk.get(), Data());
        server->Signal(SIGTERM);
        int status = 0;
        ASSERT_TRUE(server->WaitExit(30s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string said = server->Stderr();
        EXPECT_EQ(1, Occurrences(said, "Calvoro could not save its state")) << said;
        EXPECT_NE(std::string::npos, said.find(Data() + "/state.xml")) << said;
        EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
        if (c.logged) {
            const std::string log = server->LogText();
            EXPECT_EQ(1, Occurrences(log, "WARNING: Calvoro could not save its state")) << log;
            EXPECT_NE(std::string::npos, log.find(c.reason));
        } else {
            EXPECT_EQ(before, ReadFile(Data() + "/state.xml"));
        }
        server.reset();
    }
}

// state.xml holds every authorised device id, each a device's whole credential: where the data folder
// is readable by all, state.xml and the logs are not, be they new or written by an earlier version.
TEST_F(StateDiskE2e, OnlyTheOwnerCanReadTheStateAndTheLogs) {
    const mode_t umaskBefore = umask(022);
    std::filesystem::create_directories(Data());
    chmod(Data().c_str(), 0755);
    Seed();
    for (const char* name : {"state.xml", "CalvoroLog.txt", "CalvoroLog.txt.1"}) {
        if (!PathExists(Data() + "/" + name)) WriteFile(Data() + "/" + name, "written by an earlier version\n");
        chmod((Data() + "/" + name).c_str(), 0644);
    }
    ASSERT_TRUE(Start()) << server->LogText();
    server->Signal(SIGTERM);
    ASSERT_TRUE(server->WaitExit(30s));
    umask(umaskBefore);
    for (const char* name : {"state.xml", "CalvoroLog.txt", "CalvoroLog.txt.1"}) {
        struct stat st;
        ASSERT_EQ(0, stat((Data() + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
    EXPECT_NE(std::string::npos, ReadFile(Data() + "/state.xml").find(kDevice));
    EXPECT_FALSE(PathExists(Data() + "/state.xml.tmp"));
}

}  // namespace
