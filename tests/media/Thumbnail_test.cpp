// Thumbnails from real ffmpeg runs on small lavfi clips, scaled by the application's image operations.
#include "media/Thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>

#include "MediaFakes.h"
#include "MediaTestSupport.h"
#include "SlotHolders.h"
#include "ThumbnailEnvironment.h"
#include "core/ImageHeader.h"
#include "core/Util.h"
#include "kivlib/kiv_text.h"
#include "media/FfmpegMetadataParser.h"
#include "media/MediaRunSlot.h"

namespace {

using testsupport::TempDir;

::testing::Environment* const g_images =
    ::testing::AddGlobalTestEnvironment(new mediatest::ThumbnailEnvironment);

std::string WideClip() {  // 16:9, 6 s
    return mediatest::MakeClip("thumb-wide.mp4", {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=6",
                                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}
std::string ShortClip() {  // 4:3, 2 s: shorter than the default offset of 4 s
    return mediatest::MakeClip("thumb-short.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

struct Picture {
    int width = 0, height = 0;
    std::string gray;  // one byte per pixel, rows top to bottom
    int At(int x, int y) const { return static_cast<unsigned char>(gray[size_t(y) * size_t(width) + size_t(x)]); }
    // Mean brightness of a rectangle.
    double Mean(int x0, int y0, int x1, int y1) const {
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) sum += At(x, y);
        return sum / double((x1 - x0) * (y1 - y0));
    }
};

// What ffmpeg itself decodes from an image file (independent of the code under test).
Picture Decode(const std::string& path) {
    Picture p;
    const std::string size = mediatest::Probe({"-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name",
                                               "-of", "default=nw=1", path});
    EXPECT_NE(std::string::npos, size.find("codec_name=mjpeg")) << size;
    sscanf(size.c_str() + size.find("width="), "width=%d", &p.width);
    sscanf(size.c_str() + size.find("height="), "height=%d", &p.height);
    p.gray = mediatest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"}).out;
    EXPECT_EQ(size_t(p.width) * size_t(p.height), p.gray.size());
    return p;
}

class ThumbnailTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetImageResizeCallback(ResizeImage);
        SetImageSizeCallback(GetImageSize);
        ClearMetadataCache();
        metadataHolder = MetadataFactory::GetInstance();
    }
    void TearDown() override {
        SetImageResizeCallback(ResizeImage);
        SetImageSizeCallback(GetImageSize);
    }
    std::wstring W(const std::string& path) const { return kivm::FromUTF8ExW(path); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        return names;
    }

    TempDir dir;
    boost::shared_ptr<IMetadataFactory> metadataHolder;
};

// Facts of a video as a probe would give them: a size, and an aspect from that size.
mediatest::FakeMetadataFactory* Facts(mediatest::FakeMetadataFactory& factory, int32_t width, int32_t height) {
    factory.facts.duration = 6;
    factory.facts.width = width;
    factory.facts.height = height;
    factory.facts.darNum = width;
    factory.facts.darDen = height;
    return &factory;
}

TEST(ThumbnailArguments, SeekBeforeTheInputOnePictureScaledUnderItsOwnName) {
    EXPECT_EQ((std::vector<std::string>{"-y", "-threads", "1", "-filter_threads", "1", "-max_pixels", "67108864", "-ss",
                                        "7", "-i", "file:/v/a %d.avi",
                                        "-map", "0:v:0", "-vf", "scale=320:180", "-vcodec", "png", "-pix_fmt", "rgb24", "-frames:v", "1",
                                        "-update", "1", "-an", "-f", "image2", "file:/c/temp-1.jpg.png"}),
              Thumbnail::GrabArguments(L"/c/temp-1.jpg.png", L"/v/a %d.avi", 7, 320, 180));
}

// All the slots together stand for the largest picture: it takes them all, a thumbnail's canvas one.
TEST(ThumbnailArguments, PictureWorkTakesSlotsByItsPixels) {
    const uint64_t limit = MediaRunSlot::Limit(), share = kMaxImagePixels / limit;
    const struct {
        uint64_t pixels;
        uint64_t slots;
    } cases[] = {
        {0, 1},
        {3 * 320 * 240, 1},
        {share, 1},
        {share + 1, std::min<uint64_t>(2, limit)},
        {kMaxImagePixels, limit},
        {kMaxImagePixels * 3, limit},
    };
    for (const auto& c : cases) EXPECT_EQ(c.slots, Thumbnail::PictureSlots(c.pixels)) << c.pixels << " pixels";
}

// A grab takes slots by what ffmpeg's decoder holds of the video, the slots together standing for
// 256 MiB. The memory column is what the server's grab of such a video was measured to add to ffmpeg's
// own (/usr/bin/time -v, against a 320x240 video): the grab's share of the slots must cover it, or all
// of them it cannot. A small video, and a 1920x1080 one where a slot stands for 32 MiB or more (at
// most 8 slots), take one; videos near the pixel limit take all and run alone.
TEST(ThumbnailArguments, AGrabTakesSlotsByTheFramesItsDecoderHolds) {
    const uint32_t limit = MediaRunSlot::Limit();
    const double slotMiB = 256.0 / limit;
    const struct {
        const char* what;
        uint64_t width, height;
        double pixelBytes, measuredMiB;
    } cases[] = {
        {"h264 8-bit 4:2:0", 1920, 1080, 1.5, 18.1},      {"h264 8-bit 4:2:0", 3840, 2160, 1.5, 85.7},
        {"h264 8-bit 4:2:0", 7680, 4320, 1.5, 339.4},     {"hevc 10-bit 4:2:0", 3840, 2160, 3, 187.7},
        {"h264 8-bit 4:4:4", 3840, 2160, 3, 145.4},       {"mjpeg 4:2:0", 8000, 8000, 1.5, 87.7},
        {"png 16-bit RGBA", 4000, 4000, 8, 118.6},        {"ffv1 16-bit 4:4:4", 4000, 4000, 6, 183.0},
    };
    for (const auto& c : cases) {
        const uint32_t slots = Thumbnail::GrabSlots(c.width * c.height, c.pixelBytes, 320 * 240);
        const std::string what = std::string(c.what) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_TRUE(slots == limit || slots * slotMiB >= c.measuredMiB) << what << ": " << slots << " slots";
    }
    EXPECT_EQ(1u, Thumbnail::GrabSlots(320 * 240, 1.5, 320 * 240));
    EXPECT_EQ(1u, Thumbnail::GrabSlots(1280 * 720, 1.5, 320 * 240));
    if (limit <= 8) {
        EXPECT_EQ(1u, Thumbnail::GrabSlots(1920 * 1080, 1.5, 320 * 240));
    }
    for (uint64_t pixels : {uint64_t(7680) * 4320, uint64_t(8000) * 8000, kMaxImagePixels})
        EXPECT_EQ(limit, Thumbnail::GrabSlots(pixels, 1.5, 320 * 240)) << pixels << " pixels";
    EXPECT_EQ(limit, Thumbnail::GrabSlots(3840 * 2160, 3, 320 * 240));  // 10-bit 4K
    // A large box counts as well: a small video in a box of 4096 x 4096.
    if (limit > 1) {
        EXPECT_LT(1u, Thumbnail::GrabSlots(320 * 240, 1.5, 4096 * 4096));
    }
}

// The bytes of a decoded pixel come from the pixel format in the probe's description of the stream,
// as ffmpeg prints it for clips of each kind; a description without one counts as the largest pixel.
TEST(ThumbnailArguments, TheDecodedPixelSizeComesFromThePixelFormatTheProbeNames) {
    const struct {
        const char* name;
        std::vector<std::string> encode;
        double bytes;
    } clips[] = {
        {"px-h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 1.5},
        {"px-h264-10.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}, 3},
        {"px-h264-444.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}, 3},
        {"px-hevc-10.mkv", {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"}, 3},
        {"px-mjpeg.mkv", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, 1.5},
        {"px-png-rgb.mkv", {"-c:v", "png", "-pix_fmt", "rgb24"}, 3},
        {"px-png-rgba64.mkv", {"-c:v", "png", "-pix_fmt", "rgba64be"}, 8},
        {"px-png-gray.mkv", {"-c:v", "png", "-pix_fmt", "gray"}, 1},
        {"px-ffv1-16.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv444p16le"}, 6},
        {"px-ffv1-gbrap.mkv", {"-c:v", "ffv1", "-pix_fmt", "gbrap"}, 4},
    };
    ClearMetadataCache();
    boost::shared_ptr<IMetadataFactory> metadata = MetadataFactory::GetInstance();
    for (const auto& c : clips) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1"};
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        boost::shared_ptr<IMetadata> facts = metadata->GetMetadata(kivm::FromUTF8ExW(mediatest::MakeClip(c.name, args)));
        ASSERT_TRUE(facts) << c.name;
        ASSERT_FALSE(facts->GetVideoTracks().empty()) << c.name;
        const std::string description = facts->GetVideoTracks().front().techDescr;
        EXPECT_EQ(c.bytes, Thumbnail::DecodedPixelBytes(description)) << c.name << ": " << description;
    }
    const struct {
        const char* description;
        double bytes;
    } texts[] = {
        {"h264 (High) ([27][0][0][0] / 0x001B), yuv420p(tv, bt709, progressive), 1920x1080", 1.5},
        {"hevc (Main 10), yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 3840x2160 [SAR 1:1 DAR 16:9]", 3},
        {"rawvideo (I420 / 0x30323449), yuv420p, 320x240", 1.5},
        {"prores (HQ) (apch / 0x68637061), yuv422p10le(tv, progressive), 1920x1080", 4},
        {"rawvideo (RGBA / 0x41424752), rgba, 640x480", 4},
        {"h264, none, 320x240", 8},
        {"mpeg4", 8},
        {"", 8},
    };
    for (const auto& t : texts) EXPECT_EQ(t.bytes, Thumbnail::DecodedPixelBytes(t.description)) << t.description;
}

TEST_F(ThumbnailTest, AWideFrameIsLetterboxedOnACanvasOfTheBoxSize) {
    const std::string jpeg = dir.file("out.jpg");
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
    ASSERT_TRUE(thumbnail->CreateJPEG(W(jpeg), W(WideClip()), 320, 240, 1));
    EXPECT_EQ(L"", thumbnail->GetLastError());
    const Picture p = Decode(jpeg);
    ASSERT_EQ(320, p.width);
    ASSERT_EQ(240, p.height);
    // 320 x 180 at 30 pixels from the top: black bands above and below, the test picture between.
    EXPECT_LT(p.Mean(0, 0, 320, 27), 8.0);
    EXPECT_LT(p.Mean(0, 213, 320, 240), 8.0);
    EXPECT_GT(p.Mean(0, 35, 320, 205), 40.0);
    // Only the JPEG is left: the intermediate picture is gone.
    EXPECT_EQ(std::vector<std::string>{"out.jpg"}, Files());
}

TEST_F(ThumbnailTest, TheFactsComeFromOneProbeBeforeTheGrab) {
    // The video's size decides whether it is grabbed: the facts are asked for first, once.
    class Counting : public IMetadataFactory {
    public:
        boost::shared_ptr<IMetadata> ParseProcess(KivProcess& p, const std::wstring& path) override {
            ++parsed;
            return MetadataFactory::GetInstance()->ParseProcess(p, path);
        }
        boost::shared_ptr<IMetadata> GetMetadata(const std::wstring& path) override {
            ++probed;
            return MetadataFactory::GetInstance()->GetMetadata(path);
        }
        int parsed = 0, probed = 0;
    } factory;
    ASSERT_TRUE(Thumbnail::GetInstance(&factory)->CreateJPEG(W(dir.file("a.jpg")), W(WideClip()), 160, 120, 1));
    EXPECT_EQ(0, factory.parsed);
    EXPECT_EQ(1, factory.probed);
    boost::shared_ptr<IMetadata> cached = metadataHolder->GetMetadata(W(WideClip()));
    ASSERT_TRUE(cached);
    EXPECT_EQ(640, cached->GetWidth());
}

// A video's picture over the limit is refused before any grab: ffmpeg would decode the frame at its
// full size (800 MiB for 10000 x 10000). 8K and the largest pictures within the limit are grabbed.
TEST_F(ThumbnailTest, AVideoPictureOverThePixelLimitIsNeverGrabbed) {
    const struct {
        int32_t width, height;
        bool grabbed;
    } cases[] = {{7680, 4320, true}, {8192, 8192, true}, {8193, 8192, false}, {10000, 10000, false}};
    const std::string clip = dir.file("clip.mp4");
    std::filesystem::copy_file(WideClip(), clip);
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
        mediatest::FakeMetadataFactory factory;
        boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(Facts(factory, c.width, c.height));
        mediatest::PeakProcesses grabs(clip);
        const bool made = thumbnail->CreateJPEG(W(dir.file("t.jpg")), W(clip), 320, 240, 1);
        const size_t runs = grabs.Stop();
        EXPECT_EQ(c.grabbed, made) << size;
        EXPECT_EQ(c.grabbed, runs > 0) << size;
        if (c.grabbed) {
            EXPECT_EQ(L"", thumbnail->GetLastError());
            EXPECT_EQ(320, Decode(dir.file("t.jpg")).width);
        } else {
            EXPECT_EQ(W("Video picture too large: " + size + " pixels, at most 67108864"), thumbnail->GetLastError());
            EXPECT_FALSE(testsupport::PathExists(dir.file("t.jpg")));
        }
        std::filesystem::remove(dir.file("t.jpg"));
    }
}

// A file whose first video stream is small and black and whose second is larger and white: the probe
// gives the first one's size, which the pixel limit and the run slots go by, so the grab must decode
// that one and not the larger picture ffmpeg would pick by itself (a picture this much larger outweighs
// the first stream's default mark in its choice).
TEST_F(ThumbnailTest, TheGrabDecodesTheFirstVideoStreamWhoseSizeTheProbeGave) {
    const std::string clip = mediatest::MakeClip(
        "thumb-two-streams.mkv", {"-f", "lavfi", "-i", "color=black:size=320x240:rate=5:duration=3", "-f", "lavfi",
                                  "-i", "color=white:size=3000x2000:rate=5:duration=3", "-map", "0", "-map", "1", "-c:v",
                                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    boost::shared_ptr<IMetadata> facts = metadataHolder->GetMetadata(W(clip));
    ASSERT_TRUE(facts);
    EXPECT_EQ(320, facts->GetWidth());
    const std::string jpeg = dir.file("first.jpg");
    ASSERT_TRUE(Thumbnail::GetInstance(metadataHolder.get())->CreateJPEG(W(jpeg), W(clip), 320, 240, 1));
    const Picture p = Decode(jpeg);
    ASSERT_EQ(320, p.width);
    EXPECT_LT(p.Mean(0, 0, 320, 240), 20.0);
}

TEST_F(ThumbnailTest, AnOffsetPastTheEndTakesTheFirstFrame) {
    const std::string jpeg = dir.file("short.jpg");
    ASSERT_TRUE(Thumbnail::GetInstance(metadataHolder.get())->CreateJPEG(W(jpeg), W(ShortClip()), 320, 240, 4));
    const Picture p = Decode(jpeg);
    EXPECT_EQ(320, p.width);
    EXPECT_EQ(240, p.height);
    EXPECT_GT(p.Mean(0, 0, 320, 240), 40.0);  // a 4:3 picture fills the box
}

TEST_F(ThumbnailTest, NamesWithPercentSignsAndAnOldOutputAreNoObstacle) {
    const std::string folder = dir.file("100%d films");
    std::filesystem::create_directories(folder);
    const std::string jpeg = folder + "/t.jpg";
    testsupport::WriteFile(jpeg + ".png", "left over by an earlier run");
    ASSERT_TRUE(Thumbnail::GetInstance(metadataHolder.get())->CreateJPEG(W(jpeg), W(WideClip()), 64, 48, 0));
    std::filesystem::copy_file(jpeg, dir.file("plain.jpg"));  // ffprobe itself would expand the "%d"
    EXPECT_EQ(64, Decode(dir.file("plain.jpg")).width);
    EXPECT_FALSE(testsupport::PathExists(jpeg + ".png"));
}

TEST_F(ThumbnailTest, AFileFfmpegCannotReadHasNoFactsAndLeavesNothing) {
    testsupport::WriteFile(dir.file("notes.avi"), "not a video");
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
    EXPECT_FALSE(thumbnail->CreateJPEG(W(dir.file("x.jpg")), W(dir.file("notes.avi")), 320, 240, 4));
    EXPECT_EQ(L"Metadata parse failed", thumbnail->GetLastError());
    EXPECT_EQ(std::vector<std::string>{"notes.avi"}, Files());
}

TEST_F(ThumbnailTest, AGrabThatFailsLeavesTheLastErrorEmptyAndNothingBehind) {
    // Facts say there is a picture; ffmpeg finds none in the file.
    testsupport::WriteFile(dir.file("notes.avi"), "not a video");
    mediatest::FakeMetadataFactory factory;
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(Facts(factory, 640, 360));
    EXPECT_FALSE(thumbnail->CreateJPEG(W(dir.file("x.jpg")), W(dir.file("notes.avi")), 320, 240, 4));
    EXPECT_EQ(L"", thumbnail->GetLastError());
    EXPECT_EQ(std::vector<std::string>{"notes.avi"}, Files());
}

TEST_F(ThumbnailTest, NoFactsForTheVideoIsAMetadataFailureAndLeavesNothing) {
    mediatest::FakeMetadataFactory factory;
    factory.fail = true;
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(&factory);
    EXPECT_FALSE(thumbnail->CreateJPEG(W(dir.file("x.jpg")), W(WideClip()), 320, 240, 1));
    EXPECT_EQ(L"Metadata parse failed", thumbnail->GetLastError());
    EXPECT_TRUE(Files().empty());
}

TEST_F(ThumbnailTest, WithoutResizeCallbackTheGrabbedFrameStandsAsFfmpegScaledIt) {
    SetImageResizeCallback(nullptr);
    const std::string out = dir.file("raw.jpg");
    ASSERT_TRUE(Thumbnail::GetInstance(metadataHolder.get())->CreateJPEG(W(out), W(WideClip()), 320, 240, 1));
    EXPECT_NE(std::string::npos,
              mediatest::Probe({"-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1", out})
                  .find("codec_name=png\nwidth=320\nheight=180"));
}

TEST_F(ThumbnailTest, AGrabThatOutlivesItsLimitIsStopped) {
    // ffmpeg waits for a writer that never comes.
    const std::string fifo = dir.file("stalled.mp4");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    MediaRunSlot::SetTimeLimitMs(500);
    mediatest::FakeMetadataFactory factory;  // no probe reads a named pipe
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(Facts(factory, 640, 360));
    const bool made = thumbnail->CreateJPEG(W(dir.file("x.jpg")), W(fifo), 320, 240, 4);
    MediaRunSlot::SetTimeLimitMs(60000);
    EXPECT_FALSE(made);
    EXPECT_EQ(L"", thumbnail->GetLastError());
    EXPECT_TRUE(mediatest::ProcessesNaming(fifo).empty());
    EXPECT_EQ(std::vector<std::string>{"stalled.mp4"}, Files());
}

TEST_F(ThumbnailTest, ResizeFitsAPictureByItsShape) {
    // 100 x 100 in a 320 x 240 box: 240 x 240 at left 40.
    const std::string square = dir.file("square.png");
    mediatest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=white:size=100x100", "-frames:v", "1", square});
    const std::string out = dir.file("out.jpg");
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
    ASSERT_TRUE(thumbnail->ResizeJPEG(W(out), W(square), 320, 240));
    const Picture p = Decode(out);
    ASSERT_EQ(320, p.width);
    ASSERT_EQ(240, p.height);
    EXPECT_LT(p.Mean(0, 0, 37, 240), 8.0);
    EXPECT_LT(p.Mean(283, 0, 320, 240), 8.0);
    EXPECT_GT(p.Mean(43, 0, 277, 240), 240.0);
}

TEST_F(ThumbnailTest, ResizeFailuresAndTheirTexts) {
    boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
    EXPECT_FALSE(thumbnail->ResizeJPEG(W(dir.file("o.jpg")), W(dir.file("missing.png")), 320, 240));
    EXPECT_EQ(L"", thumbnail->GetLastError());
    testsupport::WriteFile(dir.file("fake.png"), "no picture");
    EXPECT_FALSE(thumbnail->ResizeJPEG(W(dir.file("o.jpg")), W(dir.file("fake.png")), 320, 240));
    EXPECT_EQ(L"Image size fetch operation failed", thumbnail->GetLastError());
    EXPECT_FALSE(testsupport::PathExists(dir.file("o.jpg")));
}

// A picture whose header says more than the limit is never decoded: the resize is not even asked.
TEST_F(ThumbnailTest, APictureOverThePixelLimitIsRefusedByItsHeader) {
    static std::atomic<int> resizes{0};
    SetImageResizeCallback([](const std::wstring& d, const std::wstring& s, int32_t w, int32_t h, int32_t bw, int32_t bh,
                              int32_t t, int32_t l) {
        ++resizes;
        return ResizeImage(d, s, w, h, bw, bh, t, l);
    });
    const struct {
        int width, height;
        bool made;
    } cases[] = {{6000, 4000, true}, {12000, 12000, false}};
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
        const std::string picture = dir.file("p" + std::to_string(c.width) + ".png");
        mediatest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:size=" + std::to_string(c.width) + "x" +
                        std::to_string(c.height), "-frames:v", "1", "-pix_fmt", "monob", picture});
        resizes = 0;
        boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
        EXPECT_EQ(c.made, thumbnail->ResizeJPEG(W(dir.file("out.jpg")), W(picture), 320, 240)) << size;
        EXPECT_EQ(c.made ? 1 : 0, resizes.load()) << size;
        if (!c.made) {
            EXPECT_EQ(W("Picture too large: " + size + " pixels, at most 67108864"), thumbnail->GetLastError());
            EXPECT_FALSE(testsupport::PathExists(dir.file("out.jpg")));
        }
        std::filesystem::remove(dir.file("out.jpg"));
    }
}

// Picture work waits for run slots like a grab, and the wait is given up alike: when the request's client
// goes, and at the stop.
TEST_F(ThumbnailTest, PictureWorkWaitingForSlotsGivesUpWithItsRequestAndAtTheStop) {
    const std::string picture = dir.file("small.png");
    mediatest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:size=64x48", "-frames:v", "1", picture});
    for (const bool stop : {false, true}) {
        mediatest::SlotHolders holders(MediaRunSlot::Limit());
        std::atomic<bool> gone{false}, ended{false};
        bool made = true;
        std::wstring error;
        std::thread request([&] {
            MediaRunWatch watch([&] { return gone.load(); });
            boost::shared_ptr<Thumbnail> thumbnail = Thumbnail::GetInstance(metadataHolder.get());
            made = thumbnail->ResizeJPEG(W(dir.file("out.jpg")), W(picture), 320, 240);
            error = thumbnail->GetLastError();
            ended = true;
        });
        EXPECT_TRUE(mediatest::Within(std::chrono::seconds(10), [] { return MediaRunSlot::Waiting() == 1; }));
        if (stop) {
            MediaRunSlot::StopAll();
        } else {
            gone = true;
        }
        EXPECT_TRUE(mediatest::Within(std::chrono::seconds(10), [&] { return ended.load(); })) << stop;
        request.join();
        holders.Release();
        MediaRunSlot::Resume();
        EXPECT_FALSE(made);
        EXPECT_EQ(W(MediaRunSlot::GivenUpText()), error);
        EXPECT_FALSE(testsupport::PathExists(dir.file("out.jpg")));
    }
}

TEST(MediaRunSlot, NoMoreRunsThanCoresAtOnce) {
    const uint32_t limit = MediaRunSlot::Limit();
    ASSERT_GE(limit, 1u);
    std::atomic<uint32_t> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < limit * 3; ++i) {
        threads.emplace_back([&] {
            MediaRunSlot slot;
            const uint32_t now = ++inside;
            uint32_t seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(most.load(), limit);
    EXPECT_GE(most.load(), 1u);
    EXPECT_EQ(0u, MediaRunSlot::Taken());
}

}  // namespace
