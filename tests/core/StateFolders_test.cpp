// Shared folders: aliases, sharing, removal and the folder tree of the UI.
#include <filesystem>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StateTestSupport.h"
#include "core/State.h"
#include "kivlib/kiv_text.h"
#include "support/TestSupport.h"

using statetest::TempStore;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Lists the aliases in the order GetFolders gives them. The last alias case expects B, a, b, which
// is plain code-point order.
std::vector<std::wstring> Aliases(State& state) {
    std::list<FolderEntry> folders;
    state.GetFolders(folders);
    std::vector<std::wstring> aliases;
    for (const FolderEntry& f : folders) aliases.push_back(f.Alias);
    return aliases;
}

std::wstring PathOf(State& state, const std::wstring& alias) {
    std::list<FolderEntry> folders;
    state.GetFolders(folders);
    for (const FolderEntry& f : folders)
        if (f.Alias == alias) return f.Path;
    return L"<none>";
}

}  // namespace

struct AliasCase {
    std::vector<std::wstring> paths;  // shared in this order
    std::vector<std::wstring> aliases;  // in alias order afterwards
};

class AliasRules : public ::testing::TestWithParam<AliasCase> {};

// Each path is shared in turn. The alias is the last name of the path's standard form, with 0, 1
// and so on appended while it is taken. For "/", which has no last name, a third folder gets
// "folder2".
TEST_P(AliasRules, SharingChoosesTheAlias) {
    TempStore store;
    for (const std::wstring& path : GetParam().paths) EXPECT_TRUE(store.state->ShareFolder(path));
    EXPECT_EQ(GetParam().aliases, Aliases(*store.state));
}

// With "/x/Videos0" shared first, the first taken "Videos" skips the suffix 0 and becomes Videos1.
INSTANTIATE_TEST_SUITE_P(
    State, AliasRules,
    ::testing::Values(AliasCase{{L"/home/u/Videos"}, {L"Videos"}},
                      AliasCase{{L"/a/Videos", L"/b/Videos", L"/c/Videos/"}, {L"Videos", L"Videos0", L"Videos1"}},
                      AliasCase{{L"/x/Videos0", L"/a/Videos", L"/b/Videos"}, {L"Videos", L"Videos0", L"Videos1"}},
                      // "/" is the only separator: no drive roots, and "\\" belongs to the name.
                      AliasCase{{L"D:/"}, {L"D:"}},
                      AliasCase{{L"/mnt/D:/"}, {L"D:"}},
                      AliasCase{{L"C:\\Users\\me\\Movies"}, {L"C:\\Users\\me\\Movies"}},
                      AliasCase{{L"/media/My\\Videos"}, {L"My\\Videos"}},
                      AliasCase{{L"/data/films//"}, {L"films"}},
                      AliasCase{{L"/a/One", L"/b/Two", L"/"}, {L"One", L"Two", L"folder2"}},
                      AliasCase{{L"relative"}, {L"relative"}},
                      AliasCase{{L"/m/Filme \u00c4rger \u65e5\u672c"}, {L"Filme \u00c4rger \u65e5\u672c"}},
                      AliasCase{{L"/m/b", L"/m/B", L"/m/a"}, {L"B", L"a", L"b"}}));

// Sharing stores the path without doubled or trailing "/" and writes state.xml at once. The saved
// Path and Alias are that standard form.
TEST(StateFolders, SharingStoresTheStandardFormAndSaves) {
    TempStore store;
    ASSERT_TRUE(store.state->ShareFolder(L"/srv//media/films/"));
    EXPECT_EQ(L"/srv/media/films", PathOf(*store.state, L"films")) << "no extra \"/\" before an absolute path";
    const xml_element root = statetest::ParseXml(ReadFile(store.File()));
    const xml_element* folders = kiv_xml::find_child(root, "VideoFolders", true);
    ASSERT_TRUE(folders);
    ASSERT_EQ(1u, folders->children.size());
    EXPECT_EQ("/srv/media/films", statetest::ChildText(folders->children[0], "Path"));
    EXPECT_EQ("films", statetest::ChildText(folders->children[0], "Alias"));
    EXPECT_EQ(1, store.state->GetFolderCount());
}

// A backslash is part of a folder's name on this platform: it survives sharing, saving and loading.
TEST(StateFolders, BackslashInAFolderNameSurvivesSaveAndLoad) {
    TempStore store;
    ASSERT_TRUE(store.state->ShareFolder(L"/media/My\\Videos/"));
    EXPECT_EQ(L"/media/My\\Videos", PathOf(*store.state, L"My\\Videos"));
    boost::shared_ptr<State> loaded = State::GetInstance(store.state->GetDataFolder());
    ASSERT_TRUE(loaded->Load());
    EXPECT_EQ(L"/media/My\\Videos", PathOf(*loaded, L"My\\Videos"));
}

// The file is deleted before the refused AddFolder, so its reappearance shows that a refused add
// still saves.
TEST(StateFolders, TakenAliasIsRefusedButStillSaved) {
    TempStore store;
    ASSERT_TRUE(store.state->AddFolder(FolderEntry{L"/a/first", L"Same"}));
    std::filesystem::remove(store.File());
    // A taken alias is refused even for a different path, and the first entry keeps it.
    EXPECT_FALSE(store.state->AddFolder(FolderEntry{L"/b/second", L"Same"}));
    EXPECT_EQ(L"/a/first", PathOf(*store.state, L"Same"));
    EXPECT_EQ(1, store.state->GetFolderCount());
    EXPECT_TRUE(PathExists(store.File()));
}

// ShareExistingFolder accepts only a folder that exists and holds an entry; a missing or empty one
// is refused and nothing is written.
TEST(StateFolders, ShareExistingFolderNeedsAnEntry) {
    TempStore store;
    testsupport::TempDir media;
    std::filesystem::create_directory(media.file("empty"));
    EXPECT_FALSE(store.state->ShareExistingFolder(media.wpath() + L"/missing"));
    EXPECT_FALSE(store.state->ShareExistingFolder(media.wpath() + L"/empty"));
    EXPECT_FALSE(PathExists(store.File())) << "nothing shared, nothing saved";
    EXPECT_EQ(0, store.state->GetFolderCount());

    WriteFile(media.file("clip.mp4"), "v");
    // With clip.mp4 inside, the media folder itself is accepted and written to state.xml.
    EXPECT_TRUE(store.state->ShareExistingFolder(media.wpath()));
    EXPECT_EQ(1, store.state->GetFolderCount());
    EXPECT_NE(std::string::npos, ReadFile(store.File()).find(media.path()));
}

// RemoveFolder with an unknown alias logs, then throws runtime_error, and leaves the store and the
// file as they were. A known alias is removed and the removal is saved.
TEST(StateFolders, RemovingAnUnknownAliasThrowsAndLeavesTheFile) {
    TempStore store;
    ASSERT_TRUE(store.state->ShareFolder(L"/a/Videos"));
    const std::string before = ReadFile(store.File());
    statetest::LogCapture log;
    try {
        store.state->RemoveFolder(L"Nope");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Alias not found to be removed", e.what());
    }
    EXPECT_TRUE(log.Contains("Alias not found: Nope"));
    EXPECT_EQ(before, ReadFile(store.File()));
    EXPECT_EQ(1, store.state->GetFolderCount());

    EXPECT_TRUE(store.state->RemoveFolder(L"Videos"));
    EXPECT_EQ(0, store.state->GetFolderCount());
    EXPECT_EQ(std::string::npos, ReadFile(store.File()).find("Videos"));
}

TEST(StateFolders, VideoExtensionsAreTheTwentyFive) {
    // The "stale" entry shows that GetVideoExtensions replaces the set's contents rather than
    // adding to them.
    std::set<std::wstring> extensions{L"stale"};
    State::GetVideoExtensions(extensions);
    // The extensions are lower case without the dot; the tree tests show that an upper-case
    // CLIP.AVI still counts as a video.
    const std::set<std::wstring> expected{L"mpg", L"avi", L"wmv",  L"mp4", L"m2v",    L"m1v", L"ts",   L"mpeg", L"mov",
                                          L"flv", L"mkv", L"ogg",  L"iso", L"vob",    L"m4v", L"rmvb", L"rm",   L"dvr-ms",
                                          L"wtv", L"divx", L"asf", L"m2ts", L"m2t", L"mpe", L"3gp"};
    EXPECT_EQ(expected, extensions);
}

class FolderTree : public ::testing::Test {
protected:
    // Library holds a top-level video, a text file and a file with no extension, which the tree
    // leaves out. It also has sub, with videos one and two levels down, and an empty novideo
    // folder. Other is a second share.
    void SetUp() override {
        root = media.wpath() + L"/Library";
        std::filesystem::create_directories(media.file("Library/sub/deeper"));
        std::filesystem::create_directories(media.file("Library/novideo"));
        WriteFile(media.file("Library/CLIP.AVI"), "v");
        WriteFile(media.file("Library/notes.txt"), "t");
        WriteFile(media.file("Library/noextension"), "t");
        WriteFile(media.file("Library/sub/a.mkv"), "v");
        WriteFile(media.file("Library/sub/x\\y.mkv"), "v");  // one name: a backslash separates nothing
        WriteFile(media.file("Library/sub/deeper/b.m2ts"), "v");
        std::filesystem::create_directories(media.file("Other"));
        ASSERT_TRUE(store.state->ShareFolder(root));
        ASSERT_TRUE(store.state->ShareFolder(media.wpath() + L"/Other"));
    }
    // Starts from a list holding one default row, so that the tests see GetFolderTree replace the
    // list's contents instead of appending.
    std::list<FolderTreeRow> Tree() {
        std::list<FolderTreeRow> rows{FolderTreeRow()};
        store.state->GetFolderTree(rows);
        return rows;
    }
    std::set<std::wstring> Paths(const std::list<FolderTreeRow>& rows) {
        std::set<std::wstring> paths;
        for (const FolderTreeRow& r : rows) paths.insert(r.Path);
        return paths;
    }
    // Every row below depth 0 comes after its own folder, inside that folder's run of rows.
    void ExpectPreOrder(const std::list<FolderTreeRow>& rows) {
        std::vector<const FolderTreeRow*> open;  // the chain of folders above the current row
        for (const FolderTreeRow& r : rows) {
            // Growing the chain fills it with null, and shrinking it drops the folders this row is
            // not inside; the last entry left is its parent.
            open.resize(static_cast<size_t>(r.Depth));
            if (r.Depth > 0) {
                // A depth that jumps by more than one leaves a null parent here, and the row
                // fails.
                ASSERT_FALSE(open.empty() || !open.back());
                EXPECT_EQ(open.back()->Path + L"/" + r.Name, r.Path);
                EXPECT_TRUE(open.back()->Expanded);
                EXPECT_EQ(L"", r.Alias);
            }
            // Every row, folder or file, is pushed as a possible parent. A row below a file would
            // fail the Expanded check.
            open.push_back(&r);
        }
    }
    testsupport::TempDir media;
    TempStore store;
    std::wstring root;
};

// With nothing expanded, only the two shares appear, each at depth 0, named and aliased by the
// last name of its path.
TEST_F(FolderTree, ClosedTreeListsTheSharedFoldersOnly) {
    const std::list<FolderTreeRow> rows = Tree();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(L"Library", rows.front().Alias);
    EXPECT_EQ(L"Library", rows.front().Name);
    EXPECT_EQ(root, rows.front().Path);
    EXPECT_EQ(L"Other", rows.back().Alias);
    for (const FolderTreeRow& r : rows) {
        EXPECT_TRUE(r.IsFolder);
        EXPECT_FALSE(r.Expanded);
        EXPECT_EQ(0, r.Depth);
    }
}

TEST_F(FolderTree, OpenFoldersShowFoldersAndVideosInPreOrder) {
    // Opening the share shows its two folders and its one video, while notes.txt and noextension
    // are left out.
    store.state->ToggleFolderExpanded(root);
    std::list<FolderTreeRow> rows = Tree();
    EXPECT_EQ((std::set<std::wstring>{root, root + L"/sub", root + L"/novideo", root + L"/CLIP.AVI",
                                      media.wpath() + L"/Other"}),
              Paths(rows));
    ExpectPreOrder(rows);
    for (const FolderTreeRow& r : rows) {
        if (r.Path == root + L"/CLIP.AVI") {
            EXPECT_FALSE(r.IsFolder);
            EXPECT_EQ(1, r.Depth);
        }
    }

    store.state->ToggleFolderExpanded(root + L"//sub/");  // acts on the standard form
    store.state->ToggleFolderExpanded(root + L"/sub/deeper/");
    rows = Tree();
    // The 9 rows are Library, CLIP.AVI, novideo, sub, a.mkv, x\y.mkv, deeper, b.m2ts and Other.
    EXPECT_EQ(9u, rows.size());
    EXPECT_EQ(1u, Paths(rows).count(root + L"/sub/deeper/b.m2ts"));
    for (const FolderTreeRow& r : rows) {
        if (r.Path == root + L"/sub/x\\y.mkv") {
            EXPECT_EQ(L"x\\y.mkv", r.Name);
            EXPECT_EQ(2, r.Depth);
        }
    }
    EXPECT_EQ(1u, Paths(rows).count(root + L"/sub/x\\y.mkv"));
    ExpectPreOrder(rows);
    EXPECT_EQ(L"Other", rows.back().Alias) << "the second shared folder follows the whole first tree";

    // A second toggle on sub closes it again.
    store.state->ToggleFolderExpanded(root + L"/sub");
    rows = Tree();
    EXPECT_EQ(0u, Paths(rows).count(root + L"/sub/a.mkv"));
    // The 5 rows are Library, CLIP.AVI, novideo, sub and Other.
    EXPECT_EQ(5u, rows.size()) << "closing sub hides deeper too, though deeper stays open";
}

// The order of a client's listing of the same folder: videos, then folders, each as a file manager
// sorts them (case aside, digit runs by value), at every depth. Made in an order that is neither that
// one nor its reverse, so no file system's own order can pass for it.
TEST_F(FolderTree, AnOpenFolderShowsItsVideosThenItsFoldersInAFileManagersOrder) {
    const std::wstring season = media.wpath() + L"/Season";
    // Names without a dot become folders and the others files. notes.txt is not a video, so it
    // must not show.
    const std::vector<std::string> made = {"x6000.mp4", "Extras", "x9.mp4", "S01E03.mkv", "x400000.mp4",
                                           "disc 10",   "x80.mp4", "s01e01.MKV", "Disc 9",    "x50000.mp4",
                                           "x700.mp4",  "notes.txt", "S01E04.mkv"};
    std::filesystem::create_directories(media.file("Season"));
    for (const std::string& name : made) {
        const std::string path = media.file("Season/" + name);
        if (name.find('.') == std::string::npos) std::filesystem::create_directories(path);
        else WriteFile(path, "v");
    }
    for (const char* name : {"b 10.avi", "B 9.avi", "a.avi"}) WriteFile(media.file("Season/Extras/" + std::string(name)), "v");
    std::filesystem::create_directories(media.file("Season/Extras/Bonus"));
    ASSERT_TRUE(store.state->ShareFolder(season));
    store.state->ToggleFolderExpanded(season);
    store.state->ToggleFolderExpanded(season + L"/Extras");

    std::vector<std::wstring> shown;
    bool inSeason = false;
    for (const FolderTreeRow& r : Tree()) {
        // Only rows under the Season share are collected, and each gets one '>' per level below
        // Season's own children.
        if (r.Depth == 0) inSeason = r.Path == season;
        else if (inSeason) shown.push_back(std::wstring(static_cast<size_t>(r.Depth - 1), L'>') + r.Name);
    }
    // Videos come first, case ignored and digit runs by value, from s01e01 to S01E04 and from x9
    // to x400000. Then come the folders, Disc 9 before disc 10. Inside Extras the same rule puts B
    // 9 before b 10, and Bonus last.
    const std::vector<std::wstring> expected = {
        L"s01e01.MKV", L"S01E03.mkv", L"S01E04.mkv", L"x9.mp4", L"x80.mp4", L"x700.mp4", L"x6000.mp4", L"x50000.mp4",
        L"x400000.mp4", L"Disc 9", L"disc 10", L"Extras", L">a.avi", L">B 9.avi", L">b 10.avi", L">Bonus",
    };
    EXPECT_EQ(expected, shown);
}

// Removing an expanded share's folder from disk still leaves its row, marked expanded, with
// nothing below it, followed by Other.
TEST_F(FolderTree, VanishedFolderKeepsItsRowWithNothingBelow) {
    store.state->ToggleFolderExpanded(root);
    std::filesystem::remove_all(media.file("Library"));
    const std::list<FolderTreeRow> rows = Tree();
    ASSERT_EQ(2u, rows.size());
    EXPECT_TRUE(rows.front().Expanded);
}
