// The offline queue's work folders over real files: what a start after a crash removes (only what the
// queue wrote, in the folders it recorded, and a finished file that no saved state lists, never through
// a link) and how a finished conversion takes its name (never over a file).
#include "media/ConversionWorkFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivlib/kiv_text.h"
#include "support/TestSupport.h"

namespace {

using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::wstring W(const std::string& s) { return kivm::FromUTF8ExW(s); }

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The folder names in folder that begin with ".converting-".
std::vector<std::string> WorkFoldersIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (name.rfind(".converting-", 0) == 0) found.push_back(name);
    }
    return found;
}

class WorkFolders : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(offline); }
    // A work folder in which ffmpeg has begun: its partial output and its log.
    WorkFolder Begin(const std::string& name) {
        WorkFolder work = folders.Make(W(offline + "/" + name));
        WriteFile(kivm::ToUTF8Ex(work.OutputPath()), "partial");
        WriteFile(work.folder + "/" + name + "123456.stderr.txt", "frame=  10 time=00:00:01.00");
        return work;
    }

    TempDir dir;
    const std::string offline = dir.file("cache/offline");
    const std::string record = dir.file("data-record.txt");
    ConversionWorkFolders folders{W(record)};
    const std::list<std::wstring> nothingListed;
};

TEST_F(WorkFolders, AWorkFolderIsRecordedBeforeUseAndGoesWithItsRecord) {
    const WorkFolder work = folders.Make(W(offline + "/film.avi"));
    ASSERT_FALSE(work.Empty());
    EXPECT_EQ(offline, work.folder.substr(0, offline.size()));
    EXPECT_EQ(W(work.folder + "/film.avi"), work.OutputPath());
    EXPECT_TRUE(std::filesystem::is_directory(work.folder));
    EXPECT_FALSE(PathExists(offline + "/film.avi")) << "the output takes its name only when it is finished";
    // The record lies in the data folder, its owner's alone, and names the folder.
    EXPECT_EQ(0600u, ModeOf(record));
    EXPECT_NE(std::string::npos, ReadFile(record).find(std::to_string(work.inode)));

    WriteFile(kivm::ToUTF8Ex(work.OutputPath()), "partial");
    EXPECT_TRUE(folders.Remove(work));
    EXPECT_FALSE(PathExists(work.folder));
    EXPECT_FALSE(PathExists(record)) << "nothing left to record";
}

// A start after a crash: the recorded folders that are still the ones the queue made lose what the
// queue wrote in them; nothing else anywhere is touched.
TEST_F(WorkFolders, LeftoversAreOnlyWhatTheQueueWroteInTheFoldersItRecorded) {
    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    WriteFile(elsewhere + "/victim.mp4", "someone else's");
    // The user's own files in the offline folder, some named as the queue names its files.
    const std::vector<std::string> usersFiles = {"holiday.mp4", "thesis.pdf", "a.avi", "a.avi.1",
                                                 "a.avi123.stderr.txt", ".converting-0123456789abcdef/a.avi"};
    std::filesystem::create_directories(offline + "/.converting-0123456789abcdef");
    for (const std::string& name : usersFiles) WriteFile(offline + "/" + name, "the user's");

    struct Case {
        const char* what;
        // Changes the work folder after the "crash"; returns what must survive.
        std::function<std::vector<std::string>(const WorkFolder&)> change;
        bool folderGoes;
    };
    const Case cases[] = {
        {"left as the crash left it", [](const WorkFolder&) { return std::vector<std::string>{}; }, true},
        {"another folder took its place",
         [&](const WorkFolder& work) {
             // The old one stays elsewhere, so the new one cannot get its inode.
             std::filesystem::rename(work.folder, elsewhere + "/old-work");
             std::filesystem::create_directories(work.folder);
             WriteFile(work.folder + "/" + work.outputName, "someone else's");
             return std::vector<std::string>{work.folder + "/" + work.outputName};
         },
         false},
        {"its output is a link",
         [&](const WorkFolder& work) {
             std::filesystem::remove(kivm::ToUTF8Ex(work.OutputPath()));
             EXPECT_EQ(0, symlink((elsewhere + "/victim.mp4").c_str(), kivm::ToUTF8Ex(work.OutputPath()).c_str()));
             return std::vector<std::string>{elsewhere + "/victim.mp4"};
         },
         false},
        {"the user put a file in it",
         [](const WorkFolder& work) {
             WriteFile(work.folder + "/mine.txt", "the user's");
             return std::vector<std::string>{work.folder + "/mine.txt"};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkFolder work = Begin("a.avi");
        const std::vector<std::string> survivors = c.change(work);
        ConversionWorkFolders restarted{W(record)};
        restarted.RemoveLeftovers(&nothingListed);
        EXPECT_EQ(!c.folderGoes, PathExists(work.folder));
        if (c.folderGoes) {
            EXPECT_FALSE(PathExists(kivm::ToUTF8Ex(work.OutputPath())));
        }
        for (const std::string& path : survivors) EXPECT_TRUE(PathExists(path)) << path;
        for (const std::string& name : usersFiles) EXPECT_EQ("the user's", ReadFile(offline + "/" + name)) << name;
        EXPECT_EQ("someone else's", ReadFile(elsewhere + "/victim.mp4"));
        EXPECT_FALSE(PathExists(record)) << "every entry was dealt with";
        std::filesystem::remove_all(work.folder);
        std::filesystem::remove_all(elsewhere + "/old-work");
    }
}

// An offline folder that is a link: the queue makes nothing through it, and a start after a crash
// removes nothing through one put there since.
TEST_F(WorkFolders, NothingIsMadeOrRemovedThroughALinkedOfflineFolder) {
    const WorkFolder work = Begin("b.mp4");
    const std::string real = dir.file("cache/offline-real");
    std::filesystem::rename(offline, real);
    ASSERT_EQ(0, symlink(real.c_str(), offline.c_str()));

    ConversionWorkFolders restarted{W(record)};
    restarted.RemoveLeftovers(&nothingListed);
    const std::string workName = work.folder.substr(work.folder.rfind('/') + 1);
    EXPECT_EQ("partial", ReadFile(real + "/" + workName + "/b.mp4"));
    EXPECT_FALSE(PathExists(record));

    try {
        restarted.Make(W(offline + "/c.mp4"));
        ADD_FAILURE() << "a work folder was made through a link";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("symbolic link")) << e.what();
    }
    EXPECT_EQ(std::vector<std::string>{workName}, WorkFoldersIn(real));
}

// A finished conversion takes its name, or the next free one when files took it meanwhile; it never
// replaces a file. Its work folder and record stay until the conversion is saved and they are removed;
// the published file stays then. Alike whether the file takes a second name or moves.
TEST_F(WorkFolders, AFinishedConversionNeverReplacesAFile) {
    struct Case {
        std::vector<std::string> taken;
        uint64_t startSuffix;
        uint64_t expected;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{"c.mp4"}, 0, 1},
        {{"c.mp4", "c.mp4.1"}, 0, 2},
        {{"c.mp4.2"}, 2, 3},
    };
    for (const auto publishing : {ConversionWorkFolders::Publishing::Linked, ConversionWorkFolders::Publishing::Moved}) {
        ConversionWorkFolders folders{W(record), publishing};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.expected) + (publishing == ConversionWorkFolders::Publishing::Moved ? " moved" : ""));
            WorkFolder work = Begin(c.startSuffix ? "c.mp4." + std::to_string(c.startSuffix) : "c.mp4");
            for (const std::string& name : c.taken) WriteFile(offline + "/" + name, "the user's " + name);
            EXPECT_EQ(c.expected, folders.Publish(work, W(offline + "/c.mp4"), c.startSuffix));
            const std::string published = offline + "/c.mp4" + (c.expected ? "." + std::to_string(c.expected) : "");
            EXPECT_EQ("partial", ReadFile(published));
            for (const std::string& name : c.taken) EXPECT_EQ("the user's " + name, ReadFile(offline + "/" + name));
            EXPECT_TRUE(PathExists(work.folder));
            EXPECT_TRUE(PathExists(record));

            EXPECT_TRUE(folders.Remove(work));
            EXPECT_EQ("partial", ReadFile(published));
            EXPECT_TRUE(WorkFoldersIn(offline).empty());
            EXPECT_FALSE(PathExists(record));
            std::filesystem::remove(published);
            for (const std::string& name : c.taken) std::filesystem::remove(offline + "/" + name);
        }
    }

    // A run that wrote nothing has nothing to publish, nor one that left a link in its place.
    WorkFolder empty = folders.Make(W(offline + "/d.mp4"));
    EXPECT_THROW(folders.Publish(empty, W(offline + "/d.mp4"), 0), std::runtime_error);
    ASSERT_EQ(0, symlink(record.c_str(), kivm::ToUTF8Ex(empty.OutputPath()).c_str()));
    EXPECT_THROW(folders.Publish(empty, W(offline + "/d.mp4"), 0), std::runtime_error);
    EXPECT_FALSE(PathExists(offline + "/d.mp4"));
    EXPECT_TRUE(folders.Remove(empty));
}

// A start after a kill between the publishing of a finished conversion and the save of the state that
// lists it: the published file goes unless the saved state names it, by its path or through another
// name of the same file, or the state could not be read. A file put under its name since, or a link
// there, is not it. Alike whether the file took a second name or moved.
TEST_F(WorkFolders, AStartRemovesAPublishedFileOnlyWhenNoSavedStateListsIt) {
    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    const std::vector<std::string> usersFiles = {"holiday.mp4", "e.mp4.1", "e.mp4123.stderr.txt"};
    for (const std::string& name : usersFiles) WriteFile(offline + "/" + name, "the user's");
    const std::string published = offline + "/e.mp4";

    struct Case {
        const char* what;
        // Changes things after the "kill"; returns the finished conversions' paths the state lists.
        std::function<std::list<std::wstring>()> change;
        bool readable;     // the state could be read
        bool goes;         // the published file is removed
        const char* left;  // what is then at its name
    };
    const Case cases[] = {
        {"no state lists it", [] { return std::list<std::wstring>{}; }, true, true, nullptr},
        {"the state lists another file", [&] { return std::list<std::wstring>{W(offline + "/holiday.mp4")}; }, true, true,
         nullptr},
        {"the state lists it", [&] { return std::list<std::wstring>{W(published)}; }, true, false, "partial"},
        {"the state lists it through a linked folder",
         [&] {
             EXPECT_EQ(0, symlink(offline.c_str(), (elsewhere + "/via").c_str()));
             return std::list<std::wstring>{W(elsewhere + "/via/e.mp4")};
         },
         true, false, "partial"},
        {"the state lists another name of it",
         [&] {
             EXPECT_EQ(0, link(published.c_str(), (elsewhere + "/hard").c_str()));
             return std::list<std::wstring>{W(elsewhere + "/hard")};
         },
         true, false, "partial"},
        {"the state could not be read", [] { return std::list<std::wstring>{}; }, false, false, "partial"},
        {"the user's file took its name",
         [&] {
             std::filesystem::rename(published, elsewhere + "/kept");
             WriteFile(published, "the user's");
             return std::list<std::wstring>{};
         },
         true, false, "the user's"},
        {"a link took its name",
         [&] {
             std::filesystem::rename(published, elsewhere + "/kept");
             EXPECT_EQ(0, symlink((elsewhere + "/kept").c_str(), published.c_str()));
             return std::list<std::wstring>{};
         },
         true, false, "partial"},
    };
    for (const auto publishing : {ConversionWorkFolders::Publishing::Linked, ConversionWorkFolders::Publishing::Moved}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (publishing == ConversionWorkFolders::Publishing::Moved ? ", moved" : ""));
            ConversionWorkFolders folders{W(record), publishing};
            WorkFolder work = Begin("e.mp4");
            ASSERT_EQ(0u, folders.Publish(work, W(published), 0));
            const std::list<std::wstring> listed = c.change();

            ConversionWorkFolders restarted{W(record)};
            restarted.RemoveLeftovers(c.readable ? &listed : nullptr);
            EXPECT_EQ(!c.goes, PathExists(published));
            if (c.left) {
                EXPECT_EQ(c.left, ReadFile(published));
            }
            EXPECT_FALSE(PathExists(work.folder));
            EXPECT_FALSE(PathExists(record)) << "every entry was dealt with";
            for (const std::string& name : usersFiles) EXPECT_EQ("the user's", ReadFile(offline + "/" + name)) << name;
            if (PathExists(elsewhere + "/kept")) {
                EXPECT_EQ("partial", ReadFile(elsewhere + "/kept"));
            }
            std::filesystem::remove(published);
            std::filesystem::remove_all(elsewhere);
            std::filesystem::create_directories(elsewhere);
        }
    }
}

// Once the finished conversion is saved and its work folder removed, no start removes its file, listed
// or not: the queue has let it go.
TEST_F(WorkFolders, AFileWhoseConversionWasSavedIsNoLongerTheQueues) {
    WorkFolder work = Begin("f.mp4");
    ASSERT_EQ(0u, folders.Publish(work, W(offline + "/f.mp4"), 0));
    ASSERT_TRUE(folders.Remove(work));
    ConversionWorkFolders restarted{W(record)};
    restarted.RemoveLeftovers(&nothingListed);
    EXPECT_EQ("partial", ReadFile(offline + "/f.mp4"));
}

}  // namespace
