// Thumbnails made from pictures and from large videos by the real server (calvoro -s, seeded state.xml):
// pictures too large to decode are refused by their headers, and videos by their probes, within a bound
// of memory; picture requests whose clients have gone leave the queue, and a stop with a backlog of them
// is prompt. Fixtures are made by ffmpeg; ffprobe judges the replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/HttpTestClient.h"
#include "e2e/E2eServer.h"
#include "media/MediaTestSupport.h"
#include "support/ResidentPeak.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using httptest::Connection;
using httptest::Reply;
using mediatest::MakeClip;

const char kDevice[] = "e2e-pictures-device";
const char kBody[] = "<Thumbnail><resolution/><timeoffset seconds=\"1\"/></Thumbnail>";

std::string SmallClip() {
    return MakeClip("pictures-small.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-c:v",
                                           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}
// A picture of size made by ffmpeg: zeros (a few kilobytes whatever the size) or noise (a photo's bytes).
std::string Still(const std::string& name, const std::string& size, bool noise = false) {
    std::vector<std::string> args = {"-f", "lavfi", "-i"};
    if (noise) {
        args.push_back("nullsrc=size=" + size + ",geq=random(1)*255:128:128");
        args.insert(args.end(), {"-frames:v", "1", "-q:v", "2"});
    } else {
        args.push_back("color=black:size=" + size);
        args.insert(args.end(), {"-frames:v", "1", "-pix_fmt", "gray"});
    }
    return MakeClip(name, args);
}

struct Server {
    testsupport::TempDir home;
    std::unique_ptr<testsupport::ServerProcess> process;
    int port = 0;
    std::string clips, sessionHex;

    bool Start() {
        // At the load of a shared machine a grab alone can take the server's 5 s.
        setenv("CALVORO_MEDIA_RUN_LIMIT_MS", "60000", 1);
        clips = home.path() + "/share/Clips";
        std::filesystem::create_directories(clips);
        port = testsupport::FreePort();
        e2etest::SeedState(home.path(), {{clips, "Clips"}}, kDevice, port);
        process.reset(new testsupport::ServerProcess(home.path()));
        if (!e2etest::StartServing(*process, port)) return false;
        sessionHex = e2etest::PairedSession(port, kDevice);
        return !sessionHex.empty();
    }
    void Share(const std::string& file, const std::string& name) const {
        std::filesystem::copy_file(file, clips + "/" + name);
    }
    std::string Request(const std::string& rest) const {
        return "POST /video/thumbnails/Clips/" + rest + "?SessionID=" + sessionHex + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port) + "\r\nContent-Length: " + std::to_string(strlen(kBody)) + "\r\n\r\n" + kBody;
    }
    Reply Thumbnail(const std::string& rest) const { return Connection(port).Request(Request(rest), 120000); }
    size_t LogCount(const std::string& text) const {
        const std::string log = process->LogText();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    // Sends one request per connection for rest and waits until each has reached its handler.
    std::vector<std::unique_ptr<Connection>> Flood(const std::string& rest, int requests) const {
        const size_t before = LogCount("Path [/video/thumbnails/Clips/" + rest + "]");
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < requests; ++i) {
            clients.emplace_back(new Connection(port));
            EXPECT_TRUE(clients.back()->Write(Request(rest))) << i;
        }
        for (int i = 0; i < 600 && LogCount("Path [/video/thumbnails/Clips/" + rest + "]") < before + requests; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(before + requests, LogCount("Path [/video/thumbnails/Clips/" + rest + "]"));
        return clients;
    }
};

std::string JpegSize(const std::string& body, const testsupport::TempDir& scratch) {
    const std::string path = scratch.file("reply.jpg");
    testsupport::WriteFile(path, body);
    return mediatest::Probe({"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path});
}

std::string ErrorText(const Reply& reply) {
    const size_t start = reply.body.find("<ErrorMsg>"), end = reply.body.find("</ErrorMsg>");
    if (start == std::string::npos || end == std::string::npos)
        return "no ErrorMsg in a reply of " + std::to_string(reply.body.size()) + " bytes";
    return reply.body.substr(start + 10, end - start - 10);
}

// Four requests for a video with a 12000 x 12000 PNG (140 KB) beside it and four for a 10000 x 10000
// video, all at once: each was decoded whole (432 MiB a picture, 800 MiB a frame grab and as much again
// when the server read the frame), 3.6 GiB together. The video is H.264, a codec whose probe decodes a
// first frame to learn its format (290 MiB at this size). Refused by the header and by the probe, they leave
// the server and its children within 256 MiB of their idle size; a 6000 x 4000 photo beside a video and
// a 1920 x 1080 video still give their thumbnails.
TEST(PicturesE2e, PicturesAndVideosTooLargeToDecodeAreRefusedWithinBoundedMemory) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    server.Share(SmallClip(), "wall.mp4");
    server.Share(Still("pictures-12000.png", "12000x12000"), "wall.png");
    server.Share(MakeClip("pictures-10000.mkv", {"-f", "lavfi", "-i", "color=black:size=10000x10000:rate=1:duration=2",
                                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                 "huge.mkv");
    server.Share(SmallClip(), "photo.mp4");
    server.Share(Still("pictures-6000.jpg", "6000x4000", true), "photo.jpg");
    server.Share(MakeClip("pictures-1080.mp4", {"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=3", "-c:v",
                                                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                 "hd.mp4");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the server settles at its idle size

    testsupport::ResidentPeak memory(server.process->Pid(), true);
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&server, i] { return server.Thumbnail(i % 2 ? "huge.mkv" : "wall.mp4"); }));
    for (int i = 0; i < 8; ++i) {
        const Reply reply = replies[i].get();
        EXPECT_EQ(404, reply.status) << i;
        EXPECT_EQ(i % 2 ? "CreateJPEG failed: Video picture too large: 10000 x 10000 pixels, at most 67108864"
                        : "ResizePEG failed: Picture too large: 12000 x 12000 pixels, at most 67108864",
                  ErrorText(reply));
    }
    memory.Stop();
    EXPECT_LT(memory.GrowthMiB(), 256.0) << "from " << memory.StartKiB() / 1024 << " MiB idle";
    ::testing::Test::RecordProperty("IdleMiB", std::to_string(memory.StartKiB() / 1024));
    ::testing::Test::RecordProperty("GrowthMiB", std::to_string(memory.GrowthMiB()));

    testsupport::TempDir scratch;
    const Reply photo = server.Thumbnail("photo.mp4");
    ASSERT_EQ(200, photo.status) << photo.body;
    EXPECT_EQ("mjpeg,320,240\n", JpegSize(photo.body, scratch));
    EXPECT_EQ("320", photo.Header("ca-width"));
    const Reply hd = server.Thumbnail("hd.mp4");
    ASSERT_EQ(200, hd.status) << hd.body;
    EXPECT_EQ("mjpeg,320,240\n", JpegSize(hd.body, scratch));
    EXPECT_EQ("1920", hd.Header("ca-width"));
    EXPECT_TRUE(mediatest::ProcessesNaming(server.clips).empty());
    server.process->Signal(SIGTERM);
    EXPECT_TRUE(server.process->WaitExit(std::chrono::seconds(30)));
}

// Eight grabs at once of videos just under the pixel limit, four of a 7680 x 4320 H.264 and four of an
// 8000 x 8000 MJPEG (flat colours, small on disk): ffmpeg decodes the whole frame before it scales it,
// 150 to 200 MiB a grab, 1.4 GiB for the eight when each took one run slot as a small video does. Their
// facts are known first (one grab each, which also shows that they are grabbed at all), so what is
// measured is the grabs alone: within 256 MiB of the server's idle size, every one answered.
TEST(PicturesE2e, GrabsOfVideosJustUnderThePixelLimitStayWithinBoundedMemory) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    server.Share(MakeClip("pictures-8k.mp4", {"-f", "lavfi", "-i", "color=gray:size=7680x4320:rate=5:duration=3", "-c:v",
                                              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                 "eight.mp4");
    server.Share(MakeClip("pictures-8000.mkv", {"-f", "lavfi", "-i", "color=gray:size=8000x8000:rate=1:duration=3",
                                                "-c:v", "mjpeg", "-q:v", "31", "-pix_fmt", "yuvj420p"}),
                 "square.mkv");
    testsupport::TempDir scratch;
    for (const char* name : {"eight.mp4", "square.mkv"}) {
        const Reply alone = server.Thumbnail(name);
        ASSERT_EQ(200, alone.status) << name << ": " << alone.body.substr(0, 200);
        EXPECT_EQ("mjpeg,320,240\n", JpegSize(alone.body, scratch)) << name;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the server settles at its idle size

    testsupport::ResidentPeak memory(server.process->Pid(), true);
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&server, i] { return server.Thumbnail(i % 2 ? "square.mkv" : "eight.mp4"); }));
    for (int i = 0; i < 8; ++i) {
        const Reply reply = replies[i].get();
        ASSERT_EQ(200, reply.status) << i << ": " << reply.body.substr(0, 200);
        EXPECT_EQ("mjpeg,320,240\n", JpegSize(reply.body, scratch)) << i;
    }
    memory.Stop();
    if (testsupport::ResidentBoundApplies("the growth of the server's and its children's resident memory below 256 MiB")) {
        EXPECT_LT(memory.GrowthMiB(), 256.0) << "from " << memory.StartKiB() / 1024 << " MiB idle";
    }
    ::testing::Test::RecordProperty("IdleMiB", std::to_string(memory.StartKiB() / 1024));
    ::testing::Test::RecordProperty("GrowthMiB", std::to_string(memory.GrowthMiB()));
    server.process->Signal(SIGTERM);
    EXPECT_TRUE(server.process->WaitExit(std::chrono::seconds(30)));
}

// Forty requests for a video with a photo beside it whose clients leave after 50 ms: their picture work
// leaves the queue (waiting ones at once, one that decodes once its decoding ends), so another client's
// thumbnail is not held behind them. The time bound only guards against a hang on a loaded machine; the
// log says which requests gave up.
TEST(PicturesE2e, PictureRequestsWhoseClientsLeftLeaveTheQueue) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    server.Share(SmallClip(), "photo.mp4");
    server.Share(Still("pictures-6000.jpg", "6000x4000", true), "photo.jpg");
    server.Share(SmallClip(), "other.mp4");
    server.Share(Still("pictures-small.png", "64x48"), "other.png");
    // Both videos' facts are known: the requests below wait for nothing but the queue of pictures.
    ASSERT_EQ(200, server.Thumbnail("photo.mp4").status);
    ASSERT_EQ(200, server.Thumbnail("other.mp4").status);

    const int kRequests = 40;
    std::vector<std::unique_ptr<Connection>> clients = server.Flood("photo.mp4", kRequests);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clients.clear();

    const auto asked = std::chrono::steady_clock::now();
    const Reply other = server.Thumbnail("other.mp4");
    const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(200, other.status) << other.body;
    EXPECT_LT(answered, 30.0);
    // Had they kept their places, the photos would be decoded one round of slots after another.
    const std::string givenUp = "Thumbnail not made: the server stops or the request was abandoned";
    for (int i = 0; i < 300 && server.LogCount(givenUp) < size_t(kRequests / 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(server.LogCount(givenUp), size_t(kRequests / 2));
    ::testing::Test::RecordProperty("OtherClientSeconds", std::to_string(answered));
    ::testing::Test::RecordProperty("GivenUp", std::to_string(server.LogCount(givenUp)));
    server.process->Signal(SIGTERM);
    EXPECT_TRUE(server.process->WaitExit(std::chrono::seconds(30)));
}

// Forty requests at once for a video nobody asked about yet, with a photo beside it: the one probe of the
// video runs before the pictures queue for the run slots, so the answers come as each picture is made,
// the first long before the last. Were the probe to wait its turn behind the pictures, every request
// would wait for it, and all the answers would come together at the end.
TEST(PicturesE2e, AVideosFactsDoNotWaitBehindItsPictures) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    server.Share(SmallClip(), "photo.mp4");
    server.Share(Still("pictures-4000.jpg", "4000x3000", true), "photo.jpg");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<double>> answers;
    for (int i = 0; i < 40; ++i) {
        answers.push_back(std::async(std::launch::async, [&server, start] {
            const Reply reply = server.Thumbnail("photo.mp4");
            EXPECT_EQ(200, reply.status) << reply.body.substr(0, 200);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }));
    }
    std::vector<double> times;
    for (std::future<double>& answer : answers) times.push_back(answer.get());
    const double first = *std::min_element(times.begin(), times.end());
    const double last = *std::max_element(times.begin(), times.end());
    EXPECT_LT(first, last / 2) << "first answer after " << first << " s, last after " << last << " s";
    ::testing::Test::RecordProperty("FirstSeconds", std::to_string(first));
    ::testing::Test::RecordProperty("LastSeconds", std::to_string(last));
    server.process->Signal(SIGTERM);
    EXPECT_TRUE(server.process->WaitExit(std::chrono::seconds(30)));
}

// A backlog of a hundred requests for a photo, their clients still waiting: SIGTERM ends the server
// promptly, the waiting picture work leaving at once. The server promises 3 s; the bound has room for
// a load of 30, and the log says what the stop ended.
TEST(PicturesE2e, ASigtermWithABacklogOfPicturesEndsPromptly) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    server.Share(SmallClip(), "photo.mp4");
    server.Share(Still("pictures-4000.jpg", "4000x3000", true), "photo.jpg");
    // The video's facts are known: every request below goes straight to the queue of pictures.
    ASSERT_EQ(200, server.Thumbnail("photo.mp4").status);
    std::vector<std::unique_ptr<Connection>> clients = server.Flood("photo.mp4", 100);
    ASSERT_FALSE(::testing::Test::HasFailure());

    const auto start = std::chrono::steady_clock::now();
    server.process->Signal(SIGTERM);
    const bool ended = server.process->WaitExit(std::chrono::seconds(3 + 8));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(ended) << "not ended " << seconds << " s after SIGTERM";
    if (!ended) server.process->WaitExit(std::chrono::seconds(600));
    const std::string log = server.process->LogText();
    const size_t stop = log.find("Shutdown Event Detected");
    ASSERT_NE(std::string::npos, stop);
    EXPECT_NE(std::string::npos, log.find("Thumbnail not made: the server stops or the request was abandoned", stop))
        << "no wait was given up at the stop";
    ::testing::Test::RecordProperty("ShutdownSeconds", std::to_string(seconds));
}

}  // namespace
