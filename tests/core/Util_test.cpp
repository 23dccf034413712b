/*
 * Tests the helpers in core/Util: extension checks, box-fitting arithmetic, the longest common
 * prefix over a set, clean-up of marked stream folders in the cache, and reading and resizing
 * images. A global environment starts wxWidgets with its image handlers once, before any test, and
 * shuts it down after all of them. The clean-up tests use a real State in a temporary folder and a
 * file service wrapper that records each removal in call order, so the order of deletion can be
 * checked. The image tests write small PNG and JPEG files, and the pixel-limit and give-up tests
 * make large pictures by running ffmpeg, so they need ffmpeg on the path.
 */
#include "core/Util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/FileMaker.h"
#include "core/ImageThreads.h"
#include "core/Log.h"
#include "core/State.h"
#include "kivlib/kiv_text.h"
#include "media/MediaTestSupport.h"
#include "support/ResidentPeak.h"
#include "support/TestSupport.h"

using testsupport::PathExists;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The image operations need only the image handlers, never a display: no wxApp, no DISPLAY.
class ImageEnvironment : public ::testing::Environment {
public:
    // SetUp runs once before all tests. Removing both display variables makes the tests behave the
    // same whether or not a screen session is present.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // wxInitialize must succeed before the handlers are registered, and TearDown's
        // wxUninitialize pairs with it.
        ASSERT_TRUE(wxInitialize());
        wxInitAllImageHandlers();
    }
    void TearDown() override { wxUninitialize(); }
};
::testing::Environment* const imageEnvironment = ::testing::AddGlobalTestEnvironment(new ImageEnvironment);

// ---- extension tests

struct ExtensionCase {
    std::wstring path;
    bool video;
};

// IsVideoFile takes the text after the last dot of the last path component, in lower case, and
// looks it up in the set. For example, "Show.Dvr-Ms" gives "dvr-ms", which is in the set. "Movie."
// gives an empty extension, and a dot that appears only in a folder name gives none.
TEST(IsVideoFile, TestsTheTextAfterTheLastDotInLowerCase) {
    // The set is given in lower case; only the case of the paths varies.
    const std::set<std::wstring> videos = {L"avi", L"mkv", L"mp4", L"dvr-ms"};
    const ExtensionCase cases[] = {
        {L"Movie.AVI", true},
        {L"/media/films/Movie.mkv", true},
        {L"Show.Dvr-Ms", true},
        {L"Movie", false},
        {L"/media/my.films/Movie", false},  // the last dot is in a folder name
        {L"/media/my.avi/Movie", false},     // "avi/Movie" is not an extension
        {L"Movie.", false},
        {L"Movie.avi.txt", false},
        {L"Movie.txt.avi", true},
        {L"", false},
    };
    for (const ExtensionCase& c : cases) {
        // The path is printed so that a failing case can be identified.
        EXPECT_EQ(IsVideoFile(c.path, videos), c.video) << kivm::ToUTF8Ex(c.path);
    }
}

// The same rule applies to whatever set is passed. "Film.en.ass" is judged by "ass" alone, and
// with an empty set nothing counts as a video.
TEST(IsSubtitleFile, UsesTheSetItIsGiven) {
    const std::set<std::wstring> subtitles = {L"srt", L"ssa", L"ass"};
    EXPECT_TRUE(IsSubtitleFile(L"/v/Film.SRT", subtitles));
    EXPECT_TRUE(IsSubtitleFile(L"/v/subs/Film.en.ass", subtitles));
    EXPECT_FALSE(IsSubtitleFile(L"/v/Film.avi", subtitles));
    EXPECT_FALSE(IsSubtitleFile(L"/v/Film.srt/readme", subtitles));
    EXPECT_FALSE(IsVideoFile(L"/v/Film.srt", {}));
}

// ---- box fitting

struct Fit {
    // width and height give the size of the placed picture; top and left give its offset inside
    // the box.
    uint32_t width, height, top, left;
};

// Comparing all four fields lets EXPECT_EQ check a whole fit at once, and operator<< prints a fit
// when the check fails.
bool operator==(const Fit& a, const Fit& b) {
    return a.width == b.width && a.height == b.height && a.top == b.top && a.left == b.left;
}

std::ostream& operator<<(std::ostream& out, const Fit& f) {
    return out << f.width << "x" << f.height << " top " << f.top << " left " << f.left;
}

struct BoxCase {
    uint32_t boxWidth, boxHeight, sourceWidth, sourceHeight;
    Fit expected;
};

// The source and box shapes are compared in thousandths. The wider one decides which side fills
// the box, the other side is scaled with truncation, and the picture is centred. For example,
// 1920x1080 in 320x240 gives height 320*1080/1920 = 180 and top (240-180)/2 = 30. For 3x1 in
// 100x100, height is 100/3 = 33 and top is 67/2 = 33. A side that would truncate to 0 is raised to
// 1: for 1x4000 in 1000x10, width becomes 1 and left becomes 999/2 = 499. Since 4000000000 times
// 1000 exceeds 32 bits, the huge cases need wider arithmetic.
TEST(FitToBox, FitsByTheWiderSideAndCentres) {
    const BoxCase cases[] = {
        {320, 240, 1920, 1080, {320, 180, 30, 0}},  // 1778 against 1333 thousandths: by width
        {320, 240, 720, 960, {180, 240, 0, 70}},    // taller than the box: by height
        {320, 240, 640, 480, {320, 240, 0, 0}},     // the same shape
        {320, 240, 321, 240, {320, 239, 0, 0}},     // 1338 against 1333: by width, height truncated
        {320, 240, 16, 9, {320, 180, 30, 0}},       // a display aspect ratio as the source
        {100, 100, 3, 1, {100, 33, 33, 0}},         // truncating division for size and offset
        {320, 240, 4000000000u, 3000000000u, {320, 240, 0, 0}},  // no overflow with huge sizes
        {320, 240, 4000000000u, 1000000000u, {320, 80, 80, 0}},
        {1, 1, 16, 9, {1, 1, 0, 0}},                // thin boxes: no side rounds to 0
        {1, 100, 16, 9, {1, 1, 49, 0}},
        {100, 1, 9, 16, {1, 1, 0, 49}},
        {1000, 10, 1, 4000, {1, 10, 0, 499}},
    };
    for (const BoxCase& c : cases) {
        // The outputs start at 1, so each expected 0 proves the value was written and not left
        // over.
        Fit fit{1, 1, 1, 1};
        EXPECT_TRUE(FitToBox(fit.width, fit.height, fit.top, fit.left, c.boxWidth, c.boxHeight, c.sourceWidth,
                             c.sourceHeight));
        EXPECT_EQ(fit, c.expected) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x"
                                   << c.boxHeight;
    }
}

// With either source side at 0 there is no shape to keep, so the picture fills the box at offset
// 0. A zero box side is handed back as it is, for example 320x0, without being raised to one
// pixel.
TEST(FitToBox, AZeroSizeGivesTheWholeBox) {
    const BoxCase cases[] = {
        {320, 240, 0, 1080, {320, 240, 0, 0}},
        {320, 240, 1920, 0, {320, 240, 0, 0}},
        {320, 240, 0, 0, {320, 240, 0, 0}},
        {320, 0, 1920, 1080, {320, 0, 0, 0}},
        {0, 240, 1920, 1080, {0, 240, 0, 0}},
    };
    for (const BoxCase& c : cases) {
        Fit fit{1, 1, 1, 1};
        EXPECT_TRUE(FitToBox(fit.width, fit.height, fit.top, fit.left, c.boxWidth, c.boxHeight, c.sourceWidth,
                             c.sourceHeight));
        EXPECT_EQ(fit, c.expected) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x"
                                   << c.boxHeight;
    }
}

struct RatioCase {
    uint32_t boxWidth, boxHeight;
    double ratio;
    Fit expected;
};

// The shape here is given as a width-to-height ratio. With 2.0 in 320x240, height is 320/2 = 160
// and top is 40. With 0.75, width is 240*0.75 = 180 and left is 70. A ratio of 1.3334 has the same
// thousandths as 4/3, so it fills the box. With 1e-9 the width truncates to 0, is raised to 1, and
// left is 319/2 = 159.
TEST(FitToBoxByRatio, FitsTheGivenShape) {
    const RatioCase cases[] = {
        {320, 240, 2.0, {320, 160, 40, 0}},
        {320, 240, 0.75, {180, 240, 0, 70}},
        {320, 240, 4.0 / 3.0, {320, 240, 0, 0}},
        {320, 240, 1.3334, {320, 240, 0, 0}},      // the same thousandths count as the same shape
        {320, 240, 1.3383, {320, 239, 0, 0}},      // 320 / 1.3383 = 239.1, truncated
        {320, 240, 1e-9, {1, 240, 0, 159}},        // a sliver keeps a pixel, centred
        {320, 240, 1e12, {320, 1, 119, 0}},
        {1, 1, 16.0 / 9.0, {1, 1, 0, 0}},          // thin boxes: no side rounds to 0
        {1, 100, 1.5, {1, 1, 49, 0}},
        {100, 1, 0.5, {1, 1, 0, 49}},
    };
    for (const RatioCase& c : cases) {
        Fit fit{1, 1, 1, 1};
        EXPECT_TRUE(FitToBoxByRatio(fit.width, fit.height, fit.top, fit.left, c.boxWidth, c.boxHeight, c.ratio));
        EXPECT_EQ(fit, c.expected) << c.ratio;
    }
}

// Zero, negative, NaN and infinite ratios all fall back to the whole box at the origin.
TEST(FitToBoxByRatio, ARatioThatIsNotAboveZeroGivesTheWholeBox) {
    const double ratios[] = {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (double ratio : ratios) {
        Fit fit{1, 1, 1, 1};
        EXPECT_TRUE(FitToBoxByRatio(fit.width, fit.height, fit.top, fit.left, 320, 240, ratio));
        EXPECT_EQ(fit, (Fit{320, 240, 0, 0})) << ratio;
    }
    Fit fit{1, 1, 1, 1};
    // A zero box height with a valid ratio also gives 320x0 with no offset; only the output is
    // checked, not the return value.
    FitToBoxByRatio(fit.width, fit.height, fit.top, fit.left, 320, 0, 2.0);
    EXPECT_EQ(fit, (Fit{320, 0, 0, 0}));
}

// ---- longest common prefix

TEST(FindLongestCommonPrefix, PicksTheMemberSharingTheMostLeadingBytes) {
    struct Case {
        std::set<std::string> members;
        std::string text;
        std::string expected;
    };
    // FindLongestCommonPrefix counts the leading bytes each member shares with the text and
    // returns the member with the most, even a member longer than the text: "/media/f" shares 8
    // bytes with "/media/films/kids". On a tie, the first member in the set's sorted order wins.
    // If the best member shares no bytes, including when the set or the text is empty, the result
    // is "". The last case's two members differ at a single byte, so matching is by bytes.
    const Case cases[] = {
        {{"/media/a", "/media/films", "/music"}, "/media/films/x.avi", "/media/films"},
        {{"/media/films", "/media/films/kids"}, "/media/films/kids/a.avi", "/media/films/kids"},
        {{"/media/films/kids"}, "/media/f", "/media/films/kids"},  // shares 8 bytes, though longer than the text
        {{"ab1", "ab2"}, "abz", "ab1"},                            // a tie goes to the first in the set's order
        {{"x", "y"}, "abc", ""},
        {{}, "abc", ""},
        {{"abc"}, "", ""},
        {{"caf\xc3\xa9/1", "caf\xc3\xa8/2"}, "caf\xc3\xa8/2/v.avi", "caf\xc3\xa8/2"},  // bytes, not characters
    };
    for (const Case& c : cases) EXPECT_EQ(FindLongestCommonPrefix(c.members, c.text), c.expected) << c.text;
}

// ---- cache clean-up

// Forwards to the real file service and records what it removes, in order.
class RecordingFileMaker : public IFileMaker {
public:
    // Every call forwards to the shared FileMaker, and only the two removal calls are recorded.
    boost::shared_ptr<IBlockingStream> OpenForWrite(const std::wstring& p) override { return real_->OpenForWrite(p); }
    boost::shared_ptr<IBlockingStream> OpenForRead(const std::wstring& p) override { return real_->OpenForRead(p); }
    bool Exists(const std::wstring& p) override { return real_->Exists(p); }
    std::string GetModifiedTime(const std::wstring& p) override { return real_->GetModifiedTime(p); }
    uint64_t GetFileSize(const std::wstring& p) override { return real_->GetFileSize(p); }
    // The path is recorded before forwarding, so a failed delete is still listed.
    bool DeleteFile(const std::wstring& p) override {
        removed.push_back(kivm::ToUTF8Ex(p));
        return real_->DeleteFile(p);
    }
    void MakeDirectory(const std::wstring& p) override { real_->MakeDirectory(p); }
    void RemoveDirectory(const std::wstring& p) override {
        // A trailing "/" marks a removed folder, so folders and files can be told apart in
        // removed.
        removed.push_back(kivm::ToUTF8Ex(p) + "/");
        real_->RemoveDirectory(p);
    }

    // Holds removed paths in call order, as UTF-8.
    std::vector<std::string> removed;

private:
    boost::shared_ptr<IFileMaker> real_ = FileMaker::GetInstance();
};

// An ASSERT inside a void helper ends only the helper, not the calling test.
void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// A stream folder is one holding the kStreamFolderMarker file; clean-up needs both this marker and
// a stream-id name.
void MakeStreamFolder(const std::string& path) {
    MakeFolder(path);
    WriteFile(path + "/" + kivm::ToUTF8Ex(kStreamFolderMarker), "");
}

// Members are built in declaration order: dir first, then the cache path inside it, then a store
// whose data folder is dir/data. SetUp points the store at cache, and setting a cache folder
// creates it.
class CacheCleanUp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store);
        store->SetCacheFolder(kivm::FromUTF8ExW(cache));
    }

    TempDir dir;
    std::string cache = dir.file("cache");
    boost::shared_ptr<State> store = State::GetInstance(dir.wpath() + L"/data");
    KivFileFinderFactory finders;
    RecordingFileMaker files;
};

// Only folders with a lower-case hex name that hold the marker are removed, with all their
// contents, including marked folders nested inside them. Unmarked hex folders, upper-case names,
// other folders, loose files and a name containing a line break all stay.
TEST_F(CacheCleanUp, RemovesOnlyMarkedStreamFoldersWithTheirContents) {
    MakeStreamFolder(cache + "/0a1b2c");
    WriteFile(cache + "/0a1b2c/segment-1.ts", "ts");
    WriteFile(cache + "/0a1b2c/index.m3u8", "#EXTM3U");
    MakeStreamFolder(cache + "/0a1b2c/ff00");  // a marked stream folder inside one goes as well
    WriteFile(cache + "/0a1b2c/ff00/segment-2.ts", "ts");
    MakeFolder(cache + "/deadbeef");  // hex-named, but the server did not make it
    WriteFile(cache + "/deadbeef/keep.txt", "mine");
    MakeStreamFolder(cache + "/ABC123");  // upper case is not a stream id
    MakeFolder(cache + "/offline");
    WriteFile(cache + "/offline/film.mp4", "film");
    MakeStreamFolder(cache + "/0a1b\nc");  // a line break must not pass for the end of the name
    WriteFile(cache + "/note.txt", "note");

    // The cache folder to clean is taken from the store.
    CleanCacheFolder(store.get(), &finders, &files);

    EXPECT_FALSE(PathExists(cache + "/0a1b2c"));
    EXPECT_TRUE(PathExists(cache + "/deadbeef/keep.txt"));
    EXPECT_TRUE(PathExists(cache + "/ABC123/" + kivm::ToUTF8Ex(kStreamFolderMarker)));
    EXPECT_TRUE(PathExists(cache + "/offline/film.mp4"));
    EXPECT_TRUE(PathExists(cache + "/0a1b\nc"));
    EXPECT_TRUE(PathExists(cache + "/note.txt"));
}

// A link at the top of the cache is left alone, even one with a stream-id name pointing at a
// marked folder. Links inside a stream folder are removed as links with that folder, so the target
// folder keeps its photo and its marker.
TEST_F(CacheCleanUp, NeverFollowsSymbolicLinks) {
    const std::string precious = dir.file("precious");
    MakeStreamFolder(precious);  // even a marked folder is safe behind a link
    WriteFile(precious + "/photo.jpg", "photo");
    ASSERT_EQ(symlink(precious.c_str(), (cache + "/abcdef").c_str()), 0);
    MakeStreamFolder(cache + "/0a1b2c");
    ASSERT_EQ(symlink(precious.c_str(), (cache + "/0a1b2c/link").c_str()), 0);
    ASSERT_EQ(symlink((precious + "/photo.jpg").c_str(), (cache + "/0a1b2c/photo-link").c_str()), 0);

    CleanCacheFolder(store.get(), &finders, &files);

    EXPECT_FALSE(PathExists(cache + "/0a1b2c"));  // its links went, as links
    EXPECT_TRUE(PathExists(cache + "/abcdef"));   // a link at the top is left alone
    EXPECT_TRUE(PathExists(precious + "/photo.jpg"));
    EXPECT_TRUE(PathExists(precious + "/" + kivm::ToUTF8Ex(kStreamFolderMarker)));
    EXPECT_EQ(testsupport::ReadFile(precious + "/photo.jpg"), "photo");
}

// The marker in the cache folder itself is never removed. Inside a stream folder the contents go
// first, then the marker, then the folder. If a run stops part way, the folder keeps its marker
// and the next run finds it again.
TEST_F(CacheCleanUp, RemovesTheMarkerLastSoAnInterruptedCleanUpIsResumed) {
    WriteFile(cache + "/" + kivm::ToUTF8Ex(kStreamFolderMarker), "");  // ignored in the cache folder itself
    MakeStreamFolder(cache + "/0a1b2c");
    WriteFile(cache + "/0a1b2c/segment-1.ts", "ts");
    WriteFile(cache + "/0a1b2c/segment-2.ts", "ts");

    CleanCacheFolder(store.get(), &finders, &files);

    // There are exactly four removals: the two segment files in whatever order they are listed,
    // then the marker at index 2, then the folder at index 3.
    ASSERT_EQ(files.removed.size(), 4u);
    EXPECT_EQ(files.removed[2], cache + "/0a1b2c/" + kivm::ToUTF8Ex(kStreamFolderMarker));
    EXPECT_EQ(files.removed[3], cache + "/0a1b2c/");
    EXPECT_TRUE(PathExists(cache + "/" + kivm::ToUTF8Ex(kStreamFolderMarker)));
}

// Keep is an unmarked subfolder, so it is left in place and removing its parent fails. CleanFolder
// throws runtime_error naming that parent.
TEST_F(CacheCleanUp, AFolderThatCannotBeRemovedStopsTheCleanUpWithItsPath) {
    MakeStreamFolder(cache + "/0a1b2c");
    MakeFolder(cache + "/0a1b2c/Keep");  // not a stream folder: left alone, so its parent cannot go

    try {
        // With false as the last argument, plain files directly in the folder are left alone.
        CleanFolder(kivm::FromUTF8ExW(cache), &finders, &files, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Removal failed for directory: " + cache + "/0a1b2c");
    }
    EXPECT_TRUE(PathExists(cache + "/0a1b2c/Keep"));
    // It keeps its marker, so every later clean-up tries again, and says so in the log.
    EXPECT_TRUE(PathExists(cache + "/0a1b2c/" + kivm::ToUTF8Ex(kStreamFolderMarker)));
    // Only the part of the log written after this point is searched, so older lines cannot match.
    const std::string log = kivm::ToUTF8Ex(GetLogFilePath());
    const size_t before = testsupport::ReadFile(log).size();
    // CleanCacheFolder, unlike CleanFolder, logs the failure and does not throw.
    EXPECT_NO_THROW(CleanCacheFolder(store.get(), &finders, &files));
    EXPECT_NE(testsupport::ReadFile(log).substr(before).find("Removal failed for directory: " + cache + "/0a1b2c"),
              std::string::npos);
}

// With true, plain files directly in the folder are removed, but a file inside an unmarked
// subfolder stays.
TEST_F(CacheCleanUp, DeleteFilesFlagRemovesThePlainFilesOfTheFolder) {
    WriteFile(cache + "/a.ts", "a");
    MakeFolder(cache + "/sub");
    WriteFile(cache + "/sub/b.ts", "b");

    CleanFolder(kivm::FromUTF8ExW(cache), &finders, &files, true);

    EXPECT_FALSE(PathExists(cache + "/a.ts"));
    EXPECT_TRUE(PathExists(cache + "/sub/b.ts"));
}

TEST(CleanCacheFolder, AMissingCacheFolderIsNoError) {
    TempDir dir;
    boost::shared_ptr<State> store = State::GetInstance(dir.wpath() + L"/data");
    ASSERT_TRUE(store);
    store->SetCacheFolder(dir.wpath() + L"/cache");
    // rmdir succeeds only on an empty folder. The clean-up must then cope with a cache folder that
    // no longer exists, and with a null store.
    ASSERT_EQ(rmdir(dir.file("cache").c_str()), 0);
    KivFileFinderFactory finders;
    boost::shared_ptr<IFileMaker> files = FileMaker::GetInstance();
    EXPECT_NO_THROW(CleanCacheFolder(store.get(), &finders, files.get()));
    EXPECT_NO_THROW(CleanCacheFolder(nullptr, &finders, files.get()));
}

// ---- image operations

void WriteImage(const std::string& path, int width, int height, unsigned char r, unsigned char g, unsigned char b,
                wxBitmapType type = wxBITMAP_TYPE_PNG) {
    // The third argument false leaves the pixels unset; SetRGB then fills the whole rectangle.
    wxImage image(width, height, false);
    image.SetRGB(wxRect(0, 0, width, height), r, g, b);
    ASSERT_TRUE(image.SaveFile(wxString::FromUTF8(path.c_str()), type)) << path;
}

bool LoadImage(const std::string& path, wxImage& image) {
    // wxBITMAP_TYPE_ANY detects the format from the content, so a JPEG loads whatever name it has.
    return image.LoadFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_ANY) && image.IsOk();
}

// JPEG is lossy: a channel counts as "off" below 40 and "full" above 215.
void ExpectColour(const wxImage& image, int x, int y, bool red, bool green, bool blue) {
    const int r = image.GetRed(x, y), g = image.GetGreen(x, y), b = image.GetBlue(x, y);
    // Each channel is checked on its own, so a failure names the channel and its value.
    EXPECT_TRUE(red ? r > 215 : r < 40) << "red " << r << " at " << x << "," << y;
    EXPECT_TRUE(green ? g > 215 : g < 40) << "green " << g << " at " << x << "," << y;
    EXPECT_TRUE(blue ? b > 215 : b < 40) << "blue " << b << " at " << x << "," << y;
}

TEST(GetImageSize, ReadsTheSizeOfPngAndJpegFiles) {
    TempDir dir;
    WriteImage(dir.file("wide.png"), 40, 20, 255, 0, 0);
    WriteImage(dir.file("tall.jpg"), 12, 30, 0, 255, 0, wxBITMAP_TYPE_JPEG);
    int32_t width = 0, height = 0;
    // The size comes from the file, whether it is PNG or JPEG.
    EXPECT_TRUE(GetImageSize(kivm::FromUTF8ExW(dir.file("wide.png")), width, height));
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 20);
    EXPECT_TRUE(GetImageSize(kivm::FromUTF8ExW(dir.file("tall.jpg")), width, height));
    EXPECT_EQ(width, 12);
    EXPECT_EQ(height, 30);
}

// The outputs start at 7 and are expected to be reset to 0 on failure. A text file named .png and
// a missing file fail the same way.
TEST(GetImageSize, IsFalseWithZeroSizeForWhatIsNotAnImage) {
    TempDir dir;
    WriteFile(dir.file("notes.png"), "not an image at all");
    for (const std::string& name : {std::string("notes.png"), std::string("missing.png")}) {
        int32_t width = 7, height = 7;
        EXPECT_FALSE(GetImageSize(kivm::FromUTF8ExW(dir.file(name)), width, height)) << name;
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
}

TEST(ResizeImage, ScalesOntoABlackCanvasOfTheBoxSizeAsJpeg) {
    TempDir dir;
    WriteImage(dir.file("wide.png"), 40, 20, 255, 0, 0);
    uint32_t width = 0, height = 0, top = 0, left = 0;
    // Fitting the shape of the 40x20 source gives 320x160 at top 40.
    FitToBoxByRatio(width, height, top, left, 320, 240, 2.0);  // 320 x 160 at top 40

    // The arguments are destination, source, picture width and height, box width and height, then
    // top and left. The picture is drawn at top, left on a black canvas the size of the box.
    ASSERT_TRUE(ResizeImage(kivm::FromUTF8ExW(dir.file("thumb.jpg")), kivm::FromUTF8ExW(dir.file("wide.png")),
                            static_cast<int32_t>(width), static_cast<int32_t>(height), 320, 240,
                            static_cast<int32_t>(top), static_cast<int32_t>(left)));

    const std::string bytes = testsupport::ReadFile(dir.file("thumb.jpg"));
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // a JPEG file, whatever the destination's name says
    wxImage thumb;
    ASSERT_TRUE(LoadImage(dir.file("thumb.jpg"), thumb));
    EXPECT_EQ(thumb.GetWidth(), 320);
    EXPECT_EQ(thumb.GetHeight(), 240);
    // Row 10 lies in the black band above, rows 0 to 39. Row 120 lies inside the picture, rows 40
    // to 199. Row 230 lies in the band below, rows 200 to 239. Point (5, 60) is just inside the
    // picture's left edge.
    ExpectColour(thumb, 160, 10, false, false, false);   // above the picture
    ExpectColour(thumb, 160, 120, true, false, false);   // the picture
    ExpectColour(thumb, 5, 60, true, false, false);
    ExpectColour(thumb, 160, 230, false, false, false);  // below it
}

TEST(ResizeImage, PlacesThePictureAtTheLeftOffset) {
    TempDir dir;
    WriteImage(dir.file("tall.png"), 30, 40, 0, 0, 255);
    // A 180x240 picture at left 70 covers columns 70 to 249, so columns 30 and 300 fall in the
    // black margins.
    ASSERT_TRUE(ResizeImage(kivm::FromUTF8ExW(dir.file("thumb.jpg")), kivm::FromUTF8ExW(dir.file("tall.png")), 180,
                            240, 320, 240, 0, 70));
    wxImage thumb;
    ASSERT_TRUE(LoadImage(dir.file("thumb.jpg"), thumb));
    EXPECT_EQ(thumb.GetWidth(), 320);
    EXPECT_EQ(thumb.GetHeight(), 240);
    ExpectColour(thumb, 30, 120, false, false, false);
    ExpectColour(thumb, 160, 120, false, false, true);
    ExpectColour(thumb, 300, 120, false, false, false);
}

TEST(ResizeImage, ASourceThatIsNotAnImageGivesFalseAndWritesNothing) {
    TempDir dir;
    WriteFile(dir.file("fake.png"), "plain text");
    // Both calls fail before anything is written, so out.jpg never appears.
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("out.jpg")), kivm::FromUTF8ExW(dir.file("fake.png")), 320,
                             240, 320, 240, 0, 0));
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("out.jpg")), kivm::FromUTF8ExW(dir.file("missing.png")),
                             320, 240, 320, 240, 0, 0));
    EXPECT_FALSE(PathExists(dir.file("out.jpg")));
}

// Counts what reaches the framework's log.
class CountingLog : public wxLog {
public:
    // records counts every record that arrives, and texts keeps them for the failure message.
    int records = 0;
    std::string texts;

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
        ++records;
        texts += message.utf8_string() + "\n";
    }
};

TEST(ResizeImage, FailuresNeverReachTheFrameworksLog) {
    TempDir dir;
    WriteImage(dir.file("good.png"), 40, 20, 255, 0, 0);
    const std::string png = testsupport::ReadFile(dir.file("good.png"));
    // The cut file keeps a valid header but only half of its data.
    WriteFile(dir.file("cut.png"), png.substr(0, png.size() / 2));  // a PNG head, then nothing
    WriteFile(dir.file("text.png"), "plain text");
    // The test owns counting. SetActiveTarget returns the previous target, and that target is
    // restored before counting is deleted.
    CountingLog* counting = new CountingLog;
    wxLog* previous = wxLog::SetActiveTarget(counting);

    int32_t width = 0, height = 0;
    // The size is the header's, which the cut file still has; decoding it fails.
    EXPECT_TRUE(GetImageSize(kivm::FromUTF8ExW(dir.file("cut.png")), width, height));
    EXPECT_EQ(40, width);
    EXPECT_FALSE(GetImageSize(kivm::FromUTF8ExW(dir.file("text.png")), width, height));
    // The calls cover a decode failure, a file that is not an image, and an output folder that
    // does not exist. None of them may log through wxLog.
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("out.jpg")), kivm::FromUTF8ExW(dir.file("cut.png")), 32,
                             16, 32, 16, 0, 0));
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("out.jpg")), kivm::FromUTF8ExW(dir.file("text.png")), 32,
                             16, 32, 16, 0, 0));
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("no/such/out.jpg")), kivm::FromUTF8ExW(dir.file("good.png")),
                             32, 16, 32, 16, 0, 0));
    EXPECT_FALSE(PathExists(dir.file("out.jpg")));

    wxLog::FlushActive();  // what other threads logged reaches the target here
    // The previous target is restored before the count is checked, so later tests log as before.
    wxLog::SetActiveTarget(previous);
    EXPECT_EQ(counting->records, 0) << counting->texts;
    delete counting;
}

// Pictures of zeros made by ffmpeg: small files that decode to hundreds of megabytes.
std::string ZeroPicture(const TempDir& dir, const std::string& name, int width, int height) {
    const std::string path = dir.file(name);
    // Makes one black frame at the given size in the one-bit monob format, which keeps the PNG
    // small. -y overwrites any existing file.
    const mediatest::RunResult made = mediatest::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                      "color=black:size=" + std::to_string(width) + "x" + std::to_string(height),
                                                      "-frames:v", "1", "-pix_fmt", "monob", path});
    EXPECT_EQ(0, made.exitCode) << made.err;
    // The path is returned even if ffmpeg failed, so the next step fails and the recorded error
    // explains why.
    return path;
}

// The header of a 17 KB PNG says 12000 x 12000: refused before anything decodes it (432 MiB as RGB).
TEST(ResizeImage, APictureOverThePixelLimitIsRefusedWithoutBeingDecoded) {
    TempDir dir;
    const std::string huge = ZeroPicture(dir, "huge.png", 12000, 12000);
    int32_t width = 0, height = 0;
    // Only the header is read, so the full size is still reported.
    ASSERT_TRUE(GetImageSize(kivm::FromUTF8ExW(huge), width, height));
    EXPECT_EQ(12000, width);
    EXPECT_EQ(12000, height);
    testsupport::ResidentPeak memory;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ResizeImage(kivm::FromUTF8ExW(dir.file("out.jpg")), kivm::FromUTF8ExW(huge), 240, 240, 320, 240, 0, 40));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    memory.Stop();
    // A memory growth below 64 MiB shows that the pixels were never decoded.
    EXPECT_LT(memory.GrowthMiB(), 64.0);
    EXPECT_FALSE(PathExists(dir.file("out.jpg")));
    // The time goes into the test report as a property and is not checked.
    RecordProperty("Seconds", std::to_string(seconds));
}

// A picture within the limit whose request is given up while it decodes: the resize fails and writes
// nothing (and returns once the decoding has ended).
TEST(ResizeImage, AResizeGivenUpWhileItDecodesWritesNothing) {
    TempDir dir;
    const std::string large = ZeroPicture(dir, "large.png", 8000, 8000);  // 64 MP, just within the limit
    const std::wstring out = kivm::FromUTF8ExW(dir.file("out.jpg"));
    auto start = std::chrono::steady_clock::now();
    // The first full resize must succeed, which shows 8000x8000 is accepted, and it measures how
    // long decoding takes on this machine.
    ASSERT_TRUE(ResizeImage(out, kivm::FromUTF8ExW(large), 240, 240, 320, 240, 0, 40));
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The output is removed so that the second attempt can be checked to write nothing.
    ASSERT_EQ(0, unlink(dir.file("out.jpg").c_str()));

    start = std::chrono::steady_clock::now();
    // The give-up point is a quarter of the measured time, so the request is dropped while
    // decoding is still running.
    const auto giveUpAt = start + std::chrono::milliseconds(int(whole * 1000 / 4));
    ImageWorkWatch watch([giveUpAt] { return std::chrono::steady_clock::now() >= giveUpAt; });
    // While watch is in scope, the resize fails once the predicate turns true, and it leaves no
    // output file.
    EXPECT_FALSE(ResizeImage(out, kivm::FromUTF8ExW(large), 240, 240, 320, 240, 0, 40));
    const double givenUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(PathExists(dir.file("out.jpg")));
    RecordProperty("WholeSeconds", std::to_string(whole));
    RecordProperty("GivenUpSeconds", std::to_string(givenUp));
}

// Four threads resize the same source into separate files. Each must succeed and produce the
// 160x120 box size, with the 160x90 picture at top 15.
TEST(ResizeImage, RunsOnSeveralThreadsAtOnce) {
    TempDir dir;
    WriteImage(dir.file("src.png"), 64, 36, 0, 255, 0);
    std::vector<std::thread> threads;
    // The results are ints, not a vector<bool>, whose packed bits would make writes from different
    // threads to neighbouring results race.
    std::vector<int> results(4, 0);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::wstring out = kivm::FromUTF8ExW(dir.file("out" + std::to_string(i) + ".jpg"));
            results[i] = ResizeImage(out, kivm::FromUTF8ExW(dir.file("src.png")), 160, 90, 160, 120, 15, 0) ? 1 : 0;
        });
    }
    // All threads are joined before their results are read.
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], 1);
        int32_t width = 0, height = 0;
        EXPECT_TRUE(GetImageSize(kivm::FromUTF8ExW(dir.file("out" + std::to_string(i) + ".jpg")), width, height));
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 120);
    }
}

}  // namespace
