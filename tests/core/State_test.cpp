// The state store's factory, folders, preferences and finished conversions.
#include "core/State.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StateTestSupport.h"
#include "kivlib/kiv_text.h"
#include "support/TestSupport.h"

using statetest::TempStore;
using testsupport::PathExists;
using testsupport::TempDir;

// The store lives in a temporary folder. Every getter is checked against its fresh value, the
// cache folder is created on disk, and the saved state file, which is store.File() with no name,
// is not written.
TEST(State, NewStoreHoldsTheDefaults) {
    TempStore store;
    ASSERT_TRUE(store.state);
    State& s = *store.state;
    EXPECT_EQ(8683u, s.GetHttpPort());
    EXPECT_TRUE(s.IsDefaultHttpPort());
    EXPECT_EQ(50u, s.GetSDCorePercent());
    EXPECT_EQ(100u, s.GetHDCorePercent());
    EXPECT_EQ(100u, s.GetCCorePercent());
    EXPECT_TRUE(s.GetUpnpEnabled());
    EXPECT_FALSE(s.GetExternalAccess());
    EXPECT_FALSE(s.GetStartAtLogin());
    EXPECT_FALSE(s.GetDoNotShowBonjourLink());
    EXPECT_FALSE(s.GetShowAllConversions());
    EXPECT_FALSE(s.GetCheckExternalAccessFlag());
    EXPECT_EQ(0, s.GetExternalPort());
    EXPECT_EQ(L"", s.GetLookupName());
    // The CPU count depends on the machine, so only a lower bound of 1 is checked.
    EXPECT_GE(s.GetCpuCount(), 1);
    EXPECT_EQ(300000u, s.GetClientTimeoutMs());
    // For a temporary folder /tmp/x, the data folder is /tmp/x/data and the default cache folder
    // is /tmp/x/data/cache. store.File names are relative to the data folder.
    EXPECT_EQ(store.dir.wpath() + L"/data", s.GetDataFolder());
    EXPECT_EQ(s.GetDataFolder() + L"/cache", s.GetCacheFolder());
    EXPECT_TRUE(s.IsDefaultCacheFolder());
    EXPECT_TRUE(PathExists(store.File("cache")));
    EXPECT_EQ(0, s.GetFolderCount());
    EXPECT_TRUE(s.GetFinishedConversions().empty());
    EXPECT_FALSE(PathExists(store.File())) << "making a store saves nothing";
}

// This relies on the test environment setting XDG_DATA_HOME to an absolute path. Both sides are
// compared in the form that standardize_path gives, so spelling differences in the path do not
// matter.
TEST(State, DefaultFactoryUsesTheUserDataFolder) {
    const char* home = getenv("XDG_DATA_HOME");
    ASSERT_TRUE(home && home[0] == '/');
    boost::shared_ptr<State> state = State::GetInstance();
    ASSERT_TRUE(state);
    EXPECT_EQ(kivm::standardize_path(kivm::FromUTF8ExW(std::string(home) + "/Calvoro")), state->GetDataFolder());
    EXPECT_TRUE(PathExists(kivm::ToUTF8Ex(state->GetCacheFolder())));
}

// A regular file named "plain" sits where a folder would have to be made, so creating plain/data
// fails. The factory then returns an empty pointer instead of throwing.
TEST(State, FactoryFailsWhenTheDataFolderCannotBeMade) {
    TempDir dir;
    testsupport::WriteFile(dir.file("plain"), "x");
    EXPECT_FALSE(State::GetInstance(dir.wpath() + L"/plain/data"));
}

// Each factory call makes its own store. Changing the port, the lookup name and client 5's
// connected flag on one store leaves the other at its defaults.
TEST(State, TwoStoresAreIndependent) {
    TempStore a, b;
    a.state->SetHttpPort(9000);
    a.state->SetLookupName(L"key");
    a.state->SetClientConnected(5, true);
    EXPECT_EQ(8683u, b.state->GetHttpPort());
    EXPECT_EQ(L"", b.state->GetLookupName());
    EXPECT_FALSE(b.state->IsClientConnected(5));
}

// Any port other than 8683 counts as non-default, and ResetHttpPort brings back 8683.
TEST(State, HttpPortDefaultAndReset) {
    TempStore store;
    store.state->SetHttpPort(8684);
    EXPECT_FALSE(store.state->IsDefaultHttpPort());
    EXPECT_EQ(8684u, store.state->GetHttpPort());
    store.state->ResetHttpPort();
    EXPECT_TRUE(store.state->IsDefaultHttpPort());
    EXPECT_EQ(8683u, store.state->GetHttpPort());
}

// A trailing slash names the same folder on disk, and "Cache" differs only in case, yet both
// already count as non-default. The comparison is on the text alone.
TEST(State, DefaultCacheFolderIsComparedAsExactText) {
    TempStore store;
    State& s = *store.state;
    const std::wstring def = s.GetDataFolder() + L"/cache";
    for (const std::wstring& other : {def + L"/", s.GetDataFolder() + L"/Cache", s.GetDataFolder() + L"/other"}) {
        s.SetCacheFolder(other);
        EXPECT_EQ(other, s.GetCacheFolder()) << "taken exactly as given";
        EXPECT_FALSE(s.IsDefaultCacheFolder()) << kivm::ToUTF8Ex(other);
    }
    // Setting a cache folder creates it, so "other" now exists under the data folder.
    EXPECT_TRUE(PathExists(store.File("other")));
    // Sets the folder back to the data folder plus "/cache".
    s.SetDefaultCacheFolder();
    EXPECT_TRUE(s.IsDefaultCacheFolder());
}

// The requested path passes through a regular file, so it cannot be created. SetCacheFolder throws
// runtime_error with this exact message and keeps the previous folder.
TEST(State, CacheFolderThatCannotBeMadeKeepsTheOldOne) {
    TempStore store;
    State& s = *store.state;
    testsupport::WriteFile(store.File("plain"), "x");
    const std::wstring before = s.GetCacheFolder();
    try {
        s.SetCacheFolder(store.WFile("plain/cache"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Unable to create desired cache folder", e.what());
    }
    EXPECT_EQ(before, s.GetCacheFolder());
    s.SetHttpPort(1234);  // the lock is free again
    EXPECT_EQ(1234u, s.GetHttpPort());
}

namespace {
// Builds an entry whose compared fields come from name. For "a" with 10 bytes it gives FilePath
// /nowhere/a.mp4, SrcVirtualPath Videos/a.mkv, DstVirtualPath offline/a.mp4 and TotalBytes 10. The
// file does not exist unless a test overrides FilePath.
FinishedConversion Conversion(const std::string& name, uint64_t bytes, const std::wstring& client = L"client") {
    FinishedConversion c;
    c.FilePath = L"/nowhere/" + kivm::FromUTF8ExW(name) + L".mp4";
    c.ClientIdentifier = client;
    c.SrcVirtualPath = "Videos/" + name + ".mkv";
    c.DstVirtualPath = "offline/" + name + ".mp4";
    c.TotalBytes = bytes;
    return c;
}
}  // namespace

// Equality compares FilePath, TotalBytes, SrcVirtualPath and DstVirtualPath. Changing any one of
// them alone makes two entries differ, while a different ClientIdentifier does not.
TEST(State, ConversionEqualityIgnoresOnlyTheClient) {
    const FinishedConversion base = Conversion("a", 10);
    EXPECT_EQ(base, Conversion("a", 10, L"someone else"));
    FinishedConversion other = base;
    other.TotalBytes = 11;
    EXPECT_NE(base, other);
    other = base;
    other.FilePath += L"x";
    EXPECT_NE(base, other);
    other = base;
    other.SrcVirtualPath += "x";
    EXPECT_NE(base, other);
    other = base;
    other.DstVirtualPath += "x";
    EXPECT_NE(base, other);
}

// The list is not sorted: z, a and m come back in the order they were added.
TEST(State, FinishedConversionsKeepInsertionOrder) {
    TempStore store;
    store.state->AddFinishedConversion(Conversion("z", 1));
    store.state->AddFinishedConversion(Conversion("a", 2));
    store.state->AddFinishedConversion(Conversion("m", 3));
    std::list<FinishedConversion> list = store.state->GetFinishedConversions();
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("Videos/z.mkv", list.front().SrcVirtualPath);
    EXPECT_EQ("Videos/m.mkv", list.back().SrcVirtualPath);
    EXPECT_FALSE(PathExists(store.File())) << "adding does not save";
}

// twin differs from target only by client, so the two are equal. Deleting twin removes both list
// entries and the single file at cache/a.mp4, and the saved state file then holds only entry b.
TEST(State, DeleteSavesThenRemovesTheFileAndEveryEqualEntry) {
    TempStore store;
    State& s = *store.state;
    FinishedConversion target = Conversion("a", 7, L"one");
    target.FilePath = store.WFile("cache/a.mp4");
    testsupport::WriteFile(store.File("cache/a.mp4"), "video");
    FinishedConversion twin = target;
    twin.ClientIdentifier = L"two";
    s.AddFinishedConversion(target);
    s.AddFinishedConversion(Conversion("b", 7));
    s.AddFinishedConversion(twin);

    std::string problem;
    // On failure, problem receives a message; it is printed here to explain a false result.
    ASSERT_TRUE(s.DeleteFinishedConversions({twin}, problem)) << problem;
    EXPECT_FALSE(PathExists(store.File("cache/a.mp4")));
    std::list<FinishedConversion> left = s.GetFinishedConversions();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("Videos/b.mkv", left.front().SrcVirtualPath);
    const std::string saved = testsupport::ReadFile(store.File());
    EXPECT_NE(std::string::npos, saved.find("Videos/b.mkv")) << "deleting saves";
    EXPECT_EQ(std::string::npos, saved.find("Videos/a.mkv"));

    // An entry whose file does not exist still leaves the list, and the call still returns true.
    ASSERT_TRUE(s.DeleteFinishedConversions({Conversion("b", 7)}, problem));  // its file never existed
    EXPECT_TRUE(s.GetFinishedConversions().empty());
}

// The entry to delete comes from a client: one that is not in the list must not delete any file, neither
// one it names itself nor the file of a listed entry it resembles.
TEST(State, DeleteOfAnEntryNotInTheListDeletesNothing) {
    TempStore store;
    State& s = *store.state;
    FinishedConversion listed = Conversion("a", 7);
    listed.FilePath = store.WFile("cache/a.mp4");
    testsupport::WriteFile(store.File("cache/a.mp4"), "video");
    testsupport::WriteFile(store.File("victim.txt"), "precious");
    s.AddFinishedConversion(listed);

    // Each probe changes one compared field of the listed entry: one names another file, one
    // another size, one another source. So none of them equals the listed entry.
    FinishedConversion otherFile = listed;
    otherFile.FilePath = store.WFile("victim.txt");
    FinishedConversion otherSize = listed;
    otherSize.TotalBytes = 8;
    FinishedConversion otherSource = listed;
    otherSource.SrcVirtualPath = "Videos/b.mkv";
    for (const FinishedConversion& probe : {otherFile, otherSize, otherSource}) {
        std::string problem;
        // A probe that matches nothing is not an error: the call returns true, and the file, the
        // victim file and the list all stay.
        EXPECT_TRUE(s.DeleteFinishedConversions({probe}, problem));
        EXPECT_TRUE(PathExists(store.File("victim.txt")));
        EXPECT_TRUE(PathExists(store.File("cache/a.mp4")));
        EXPECT_EQ(1u, s.GetFinishedConversions().size());
    }
}

// A save that fails deletes nothing: the file stays, and the entries are back in their places, so the
// store, state.xml and the disk agree.
TEST(State, DeleteWhoseSaveFailsKeepsTheFileAndTheEntriesInPlace) {
    // Four entries are added, each with a real file, in the order a, b, c, d.
    TempStore store;
    State& s = *store.state;
    std::vector<FinishedConversion> all;
    for (const char* name : {"a", "b", "c", "d"}) {
        FinishedConversion c = Conversion(name, 7);
        c.FilePath = store.WFile(std::string("cache/") + name + ".mp4");
        testsupport::WriteFile(store.File(std::string("cache/") + name + ".mp4"), "video");
        s.AddFinishedConversion(c);
        all.push_back(c);
    }
    // An explicit save gives a state file to compare with after the failed delete.
    ASSERT_TRUE(s.Save());
    const std::string before = testsupport::ReadFile(store.File());
    // The temporary file cannot be made: a folder holding a file has its name.
    std::filesystem::create_directories(store.File("state.xml.tmp"));
    testsupport::WriteFile(store.File("state.xml.tmp/inside"), "x");

    std::string problem;
    // Deleting b and d must save first. The save fails, so the call returns false and reports the
    // temporary path in problem. No file is removed, the list is still a, b, c, d in that order,
    // and the state file is unchanged byte for byte.
    EXPECT_FALSE(s.DeleteFinishedConversions({all[1], all[3]}, problem));
    EXPECT_NE(std::string::npos, problem.find("state.xml.tmp")) << problem;
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_TRUE(PathExists(store.File(std::string("cache/") + name + ".mp4")));
    const std::list<FinishedConversion> listed = s.GetFinishedConversions();
    EXPECT_EQ(all, std::vector<FinishedConversion>(listed.begin(), listed.end()));
    EXPECT_EQ(before, testsupport::ReadFile(store.File()));
}

// The file is deleted from its folder without following a link, and only when it is a plain file.
TEST(State, DeleteNeverGoesThroughALink) {
    TempStore store;
    State& s = *store.state;
    const std::string elsewhere = store.File("elsewhere");
    std::filesystem::create_directories(elsewhere);
    testsupport::WriteFile(elsewhere + "/x.mp4", "someone else's");
    std::filesystem::create_directories(store.File("cache"));
    // cache/offline is a link to a folder outside the cache, so cache/offline/x.mp4 reaches the
    // outside file only by following that link.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), store.File("cache/offline").c_str()));
    // cache/y.mp4 is itself a link to the same outside file.
    ASSERT_EQ(0, symlink((elsewhere + "/x.mp4").c_str(), store.File("cache/y.mp4").c_str()));
    FinishedConversion throughFolder = Conversion("x", 7);
    throughFolder.FilePath = store.WFile("cache/offline/x.mp4");
    FinishedConversion aLink = Conversion("y", 7);
    aLink.FilePath = store.WFile("cache/y.mp4");
    s.AddFinishedConversion(throughFolder);
    s.AddFinishedConversion(aLink);

    std::string problem;
    // Both entries leave the list and the call returns true. Yet the outside file keeps its
    // contents, and y.mp4 is still a link.
    EXPECT_TRUE(s.DeleteFinishedConversions({throughFolder, aLink}, problem));
    EXPECT_TRUE(s.GetFinishedConversions().empty());
    EXPECT_EQ("someone else's", testsupport::ReadFile(elsewhere + "/x.mp4"));
    EXPECT_TRUE(std::filesystem::is_symlink(store.File("cache/y.mp4")));
}
