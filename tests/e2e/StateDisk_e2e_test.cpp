// What the real server (calvoro -s) writes into its data folder when it cannot save, and who may read
// it: a stop that cannot save says so and why, and state.xml and the log are their owner's.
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
        EXPECT_NE(std::string::npos, said.find("Calvoro could not save its state")) << said;
        EXPECT_NE(std::string::npos, said.find(Data() + "/state.xml")) << said;
        EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
        if (c.logged) {
            const std::string log = server->LogText();
            EXPECT_NE(std::string::npos, log.find("WARNING: Calvoro could not save its state")) << log;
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
