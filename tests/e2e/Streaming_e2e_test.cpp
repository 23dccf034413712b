// Playing videos from the real server (calvoro -s, seeded state.xml): HTTP Live Streaming to ffmpeg and
// ffprobe as clients, seeks, the end of a stream, direct play and converted files from the cache folder.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/HttpTestClient.h"
#include "e2e/E2eServer.h"
#include "kivlib/kiv_text.h"
#include "media/MediaTestSupport.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using httptest::Connection;
using httptest::Reply;

const char kAuthorisedId[] = "e2e-streaming-device";

std::string ErrorMsg(const std::string& text) { return "<Calvoro>\n\t<ErrorMsg>" + text + "</ErrorMsg>\n</Calvoro>\n"; }
std::string SuccessMsg(const std::string& text) {
    return "<Calvoro>\n\t<SuccessMsg>" + text + "</SuccessMsg>\n</Calvoro>\n";
}

// 12 s of test picture and tone: playlist entries of 5, 5 and 2 s. Its index lies at the front.
std::string ShortClip() {
    return mediatest::MakeClip("e2e-short.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                                                 "-i", "sine", "-t", "12", "-c:v", "libx264", "-preset", "ultrafast",
                                                 "-c:a", "aac", "-movflags", "+faststart"});
}

// 60 s whose picture brightness tells the time (luma 4 x seconds), so a frame shows where it lies. Its
// index lies at the end, so a player must ask for ranges to open it.
std::string ClockClip() {
    return mediatest::MakeClip(
        "e2e-clock.mp4", {"-f", "lavfi", "-i",
                          "color=c=black:size=64x36:rate=25:duration=60,format=gray,geq=lum='4*T',scale=320:240,"
                          "format=yuv420p",
                          "-f", "lavfi", "-i", "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                          "-c:a", "aac"});
}

// The mean brightness of the first picture that ffmpeg decodes from input after the given input options.
double FirstPictureLuma(const std::string& input, const std::vector<std::string>& inputOptions) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    argv.insert(argv.end(), {"-i", input, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const mediatest::RunResult r = mediatest::Run(argv, "", 120000);
    if (r.exitCode != 0 || r.out.empty()) throw std::runtime_error("cannot decode " + input + ": " + r.err);
    double sum = 0;
    for (unsigned char c : r.out) sum += c;
    return sum / double(r.out.size());
}

// The last "time=HH:MM:SS.xx" of an ffmpeg run's progress, in seconds; -1 when there is none.
double LastProgressTime(const std::string& err) {
    const size_t at = err.rfind("time=");
    if (at == std::string::npos) return -1;
    const std::string t = err.substr(at + 5, 11);
    return std::stod(t.substr(0, 2)) * 3600 + std::stod(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
}

// Names of the living child programs of pid.
std::vector<std::string> ChildPrograms(pid_t pid) {
    std::vector<std::string> names;
    for (pid_t child : testsupport::ChildrenOf(pid)) {
        std::string comm = testsupport::ReadFile("/proc/" + std::to_string(child) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!comm.empty()) names.push_back(comm);
    }
    return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

struct Server {
    testsupport::TempDir home;
    std::unique_ptr<testsupport::ServerProcess> process;
    int port = 0;
    std::string clips;
    std::string cache;
    std::string sessionHex;
    // Conversions the state lists as finished, each a copy of short.mp4 in the offline folder.
    std::vector<std::string> finished;

    bool Start() {
        clips = home.path() + "/share/Clips";
        std::filesystem::create_directories(clips);
        std::filesystem::copy_file(ShortClip(), clips + "/short.mp4");
        std::filesystem::copy_file(ClockClip(), clips + "/clock.mp4");
        port = testsupport::FreePort();
        e2etest::SeedState(home.path(), {{clips, "Clips"}}, kAuthorisedId, port, finished);
        cache = home.path() + "/Calvoro/cache";
        for (const std::string& name : finished) {
            std::filesystem::create_directories(cache + "/offline");
            std::filesystem::copy_file(clips + "/short.mp4", cache + "/offline/" + name);
        }
        process.reset(new testsupport::ServerProcess(home.path()));
        if (!e2etest::StartServing(*process, port)) return false;
        sessionHex = e2etest::PairedSession(port, kAuthorisedId);
        return !sessionHex.empty();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Base() const { return "http://" + Host(); }
};

// The cache route serves only finished conversions: the shared server's state lists one.
struct ServerWithConversion : Server {
    ServerWithConversion() { finished = {"converted.mkv"}; }
};

class StreamingE2e : public e2etest::SharedServerTest<ServerWithConversion> {
protected:
    void TearDown() override {
        if (server) server->process->Stdout();  // keeps its standard output from filling up
    }

    std::string WithSession(const std::string& target) const {
        return target + (target.find('?') == std::string::npos ? "?" : "&") + "SessionID=" + server->sessionHex;
    }
    Reply Get(const std::string& target, const std::string& extraHeaders = "", int ms = 30000) const {
        Connection client(server->port);
        return client.Request("GET " + WithSession(target) + " HTTP/1.1\r\nHost: " + server->Host() + "\r\n" +
                                  extraHeaders + "\r\n",
                              ms);
    }
    Reply Post(const std::string& target, const std::string& body) const {
        Connection client(server->port);
        return client.Request("POST " + WithSession(target) + " HTTP/1.1\r\nHost: " + server->Host() +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The URL that a play request answers; empty (with a failure) when it answers none.
    std::string PlayUrl(const std::string& rest, const std::string& body = "<Play/>") const {
        const Reply reply = Post("/video/play/" + rest, body);
        EXPECT_EQ(200, reply.status) << reply.body;
        const size_t at = reply.body.find("<URL>");
        const size_t end = reply.body.find("</URL>");
        if (at == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << reply.body;
            return std::string();
        }
        return reply.body.substr(at + 5, end - at - 5);
    }
    static std::string StreamIdOf(const std::string& url) {
        const size_t at = url.find("/video/stream/") + 14;
        return url.substr(at, url.find('/', at) - at);
    }
    static std::string PathOf(const std::string& url) { return url.substr(url.find("/video/")); }

    // Waits until the server runs both programs of a stream run.
    bool RunStarted() const {
        for (int i = 0; i < 250; ++i) {
            const std::vector<std::string> programs = ChildPrograms(server->process->Pid());
            if (Has(programs, "ffmpeg") && Has(programs, "Segmenter")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool NoRunLeft() const {
        for (int i = 0; i < 100; ++i) {
            const std::vector<std::string> programs = ChildPrograms(server->process->Pid());
            if (!Has(programs, "ffmpeg") && !Has(programs, "Segmenter")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(StreamingE2e, AnHlsClientPlaysTheWholeStream) {
    const std::string url = PlayUrl("Clips/short.mp4");
    ASSERT_EQ(server->Base() + "/video/stream/", url.substr(0, server->Base().size() + 14));
    ASSERT_NE(std::string::npos, url.find("/index.m3u8?SessionID=" + server->sessionHex)) << url;

    const size_t logStart = server->process->LogText().size();
    const mediatest::RunResult copy = mediatest::Run({"ffmpeg", "-nostdin", "-i", url, "-c", "copy", "-f", "null", "-"}, "", 120000);
    ASSERT_EQ(0, copy.exitCode) << copy.err;
    EXPECT_NEAR(12.0, LastProgressTime(copy.err), 0.6) << copy.err;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(std::string::npos, server->process->LogText().substr(logStart).find("Index " + std::to_string(i) + " finished"))
            << i;
    }

    // Decoded, the stream lasts as long as the clip and has each of its pictures.
    const mediatest::RunResult decode = mediatest::Run({"ffmpeg", "-nostdin", "-i", url, "-f", "null", "-"}, "", 120000);
    ASSERT_EQ(0, decode.exitCode) << decode.err;
    EXPECT_NEAR(12.0, LastProgressTime(decode.err), 0.6) << decode.err;
    const auto frames = [](const std::string& input) {
        return std::stoi(mediatest::Probe({"-count_frames", "-select_streams", "v", "-show_entries",
                                           "stream=nb_read_frames", "-of", "csv=p=0", input}));
    };
    EXPECT_NEAR(frames(server->clips + "/short.mp4"), frames(url), 2);

    // ffprobe reads the playlist.
    const std::string duration = mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", url});
    EXPECT_NEAR(12.0, std::stod(duration), 0.6);

    // A whole stream later the log still shows the client's session id nowhere, in either form.
    const std::string log = server->process->LogText();
    EXPECT_EQ(std::string::npos, log.find(server->sessionHex)) << "hexadecimal session id in the log";
    const std::string decimal = std::to_string(std::stoull(server->sessionHex, nullptr, 16));
    EXPECT_EQ(std::string::npos, log.find(decimal)) << "decimal session id in the log";

    // Every entry names its component (start-up, state store, HTTP interface, probe, stream session,
    // transcoder, worker ...), never one of the files a component is made of.
    const std::set<std::string> components = {"main", "State", "Events", "Worker", "Log", "Util", "StreamManager",
                                              "Transcode", "FfmpegMetadataParser", "HttpListener", "UdpBroadcaster",
                                              "Upnp", "ExternalDataService"};
    static const std::regex entry(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \.\\([A-Za-z]+)\(\d+\): )");
    std::set<std::string> seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) seen.insert(match[1].str());
    }
    for (const std::string& name : seen) EXPECT_EQ(1u, components.count(name)) << name;
    for (const char* name : {"main", "State", "HttpListener", "StreamManager", "Transcode"})
        EXPECT_EQ(1u, seen.count(name)) << name;
}

TEST_F(StreamingE2e, EveryPlaylistEntryIsAtMostTheTargetDuration) {
    for (const char* clip : {"Clips/short.mp4", "Clips/clock.mp4"}) {
        const std::string url = PlayUrl(clip);
        const Reply reply = Get(PathOf(url));
        ASSERT_EQ(200, reply.status) << clip;
        EXPECT_EQ("application/vnd.apple.mpegurl", reply.Header("content-type"));
        const std::string& text = reply.body;
        ASSERT_EQ(0u, text.find("#EXTM3U\r\n")) << text;
        const size_t target = text.find("#EXT-X-TARGETDURATION:");
        ASSERT_NE(std::string::npos, target);
        const double targetSeconds = std::stod(text.substr(target + 22));
        double total = 0;
        int entries = 0;
        for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) {
            const double seconds = std::stod(text.substr(at + 8));
            EXPECT_LE(std::lround(seconds), targetSeconds) << clip << " entry " << entries;
            total += seconds;
            ++entries;
        }
        EXPECT_GT(entries, 0);
        const std::string probed = mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0",
                                                     server->clips + "/" + std::string(clip).substr(6)});
        EXPECT_NEAR(std::stod(probed), total, 1.0) << clip;
        EXPECT_NE(std::string::npos, text.find("#EXT-X-ENDLIST\r\n"));
    }
}

// A video shorter than a segment, and one whose last second follows a whole segment: the playlist
// covers the whole video, the last entry's segment is made and served, also when it is asked for first
// (a seek to its start), and an HLS client plays to the end.
TEST_F(StreamingE2e, ShortVideosAndShortEndsArePlayedToTheirEnd) {
    const struct {
        const char* name;
        const char* seconds;
        size_t entries;
    } cases[] = {{"tiny.mp4", "0.8", 1}, {"six.mp4", "6", 2}};
    for (const auto& c : cases) {
        const std::string path = server->clips + "/" + c.name;
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(
                mediatest::MakeClip(std::string("e2e-") + c.name,
                                    {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-t",
                                     c.seconds, "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
                path);
        }
        const double duration =
            std::stod(mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", path}));
        const std::string rest = std::string("Clips/") + c.name;

        const std::string url = PlayUrl(rest);
        const Reply playlist = Get(PathOf(url));
        ASSERT_EQ(200, playlist.status) << c.name;
        std::vector<double> entries;
        std::vector<std::string> segments;
        std::istringstream lines(playlist.body);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("#EXTINF:", 0) == 0) entries.push_back(std::stod(line.substr(8)));
            if (line.find("/segment-") != std::string::npos) segments.push_back(line);
        }
        ASSERT_EQ(c.entries, entries.size()) << playlist.body;
        ASSERT_EQ(c.entries, segments.size()) << playlist.body;
        double total = 0;
        for (double e : entries) total += e;
        EXPECT_NEAR(duration, total, 0.5) << playlist.body;

        // The last segment first: a seek to its start second, served with what lies there.
        const Reply last = Get(PathOf(segments.back()), "", 60000);
        ASSERT_EQ(200, last.status) << c.name << " " << last.body;
        testsupport::TempDir scratch;
        const std::string file = scratch.file(std::string("last-") + c.name + ".ts");
        testsupport::WriteFile(file, last.body);
        const double lastSeconds =
            std::stod(mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", file}));
        const double expected = duration - 5.0 * double(c.entries - 1);
        EXPECT_NEAR(expected, lastSeconds, 0.3) << c.name;

        // A player from the start reaches the end.
        const std::string fresh = PlayUrl(rest);
        const mediatest::RunResult copy =
            mediatest::Run({"ffmpeg", "-nostdin", "-i", fresh, "-c", "copy", "-f", "null", "-"}, "", 120000);
        ASSERT_EQ(0, copy.exitCode) << copy.err;
        EXPECT_NEAR(duration, LastProgressTime(copy.err), 0.3) << c.name << copy.err;
    }
}

// Clips whose picture and sound end apart, each played as a player does, entry after entry from the
// playlist: every entry is answered with its segment, by the one transcoder run that the first request
// started (none restarted, none ended early).
TEST_F(StreamingE2e, EveryPlaylistEntryIsServedWhereverPictureAndSoundEnd) {
    const struct {
        const char* name;
        const char* picture;
        const char* sound;
        size_t entries;
    } cases[] = {
        {"sound-past-0.3.mp4", "5", "5.3", 2},   {"sound-past-1.5.mp4", "10", "11.5", 3},
        {"sound-past-60.3.mp4", "60", "60.3", 13}, {"picture-past.mp4", "5.3", "5", 2},
        {"equal-5.2.mp4", "5.2", "5.2", 2},       {"equal-0.8.mp4", "0.8", "0.8", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = server->clips + "/" + c.name;
        if (!std::filesystem::exists(path)) {
            std::filesystem::copy_file(
                mediatest::MakeClip(std::string("e2e-") + c.name,
                                    {"-f", "lavfi", "-i", std::string("testsrc=size=320x240:rate=25:duration=") + c.picture,
                                     "-f", "lavfi", "-i", std::string("sine=duration=") + c.sound, "-c:v", "libx264",
                                     "-preset", "ultrafast", "-c:a", "aac"}),
                path);
        }
        const size_t logStart = server->process->LogText().size();
        const std::string url = PlayUrl(std::string("Clips/") + c.name);
        const Reply playlist = Get(PathOf(url));
        ASSERT_EQ(200, playlist.status);
        std::vector<std::string> segments;
        std::istringstream lines(playlist.body);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("/segment-") != std::string::npos) segments.push_back(line.substr(0, line.size() - 1));
        }
        ASSERT_EQ(c.entries, segments.size()) << playlist.body;

        // From the first segment's start to the last one's end: the clip's whole length.
        double start = 0, end = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            const Reply segment = Get(PathOf(segments[i]), "", 60000);
            ASSERT_EQ(200, segment.status) << "entry " << i + 1 << ": " << segment.body.substr(0, 300);
            testsupport::TempDir dir;
            testsupport::WriteFile(dir.file("s.ts"), segment.body);
            std::istringstream facts(
                mediatest::Probe({"-show_entries", "format=start_time,duration", "-of", "csv=p=0", dir.file("s.ts")}));
            double from = 0, length = 0;
            char comma = 0;
            ASSERT_TRUE(facts >> from >> comma >> length) << facts.str();
            if (i == 0) start = from;
            end = from + length;
        }
        const double sound = std::stod(c.sound), picture = std::stod(c.picture);
        EXPECT_NEAR(std::max(sound, picture), end - start, 0.2);

        const std::string log = server->process->LogText().substr(logStart);
        size_t runs = 0;
        for (size_t at = log.find("FFMPEG Command Line ["); at != std::string::npos; at = log.find("FFMPEG Command Line [", at + 1))
            ++runs;
        EXPECT_EQ(1u, runs) << log.substr(0, 20000);
        EXPECT_EQ(std::string::npos, log.find("Stream ended prematurely"));
        EXPECT_EQ(std::string::npos, log.find("Segmenter is done but"));
        EXPECT_EQ(std::string::npos, log.find("was aborted"));
    }
}

// The first segment a client asks for after its probe of segment 1 (and maybe 2); 0 when there is none.
uint32_t FirstSeekTarget(const std::string& log) {
    for (size_t at = log.find("Index "); at != std::string::npos; at = log.find("Index ", at + 1)) {
        const uint32_t index = numstr::ToUint32(log.substr(at + 6), 10);
        if (index > 3 && log.compare(at + 6 + std::to_string(index).size(), 10, " requested") == 0) return index;
    }
    return 0;
}

TEST_F(StreamingE2e, AClientSeekRestartsTheTranscoderAtItsSegment) {
    // Where the source shows a brightness: its own pictures at 30 s and 40 s give the scale.
    const double at30 = FirstPictureLuma(server->clips + "/clock.mp4", {"-ss", "30"});
    const double at40 = FirstPictureLuma(server->clips + "/clock.mp4", {"-ss", "40"});
    ASSERT_GT(at40 - at30, 20.0);
    const struct {
        int seconds;
        std::vector<uint32_t> segments;  // the segment the client may seek to
    } cases[] = {
        // 40 s is where segment 9 begins; the client's own arithmetic may land a hair before it, in 8.
        {40, {9, 8}},
        {42, {9}},
    };
    for (const auto& c : cases) {
        const std::string url = PlayUrl("Clips/clock.mp4");
        const size_t logStart = server->process->LogText().size();
        const double streamed = FirstPictureLuma(url, {"-ss", std::to_string(c.seconds)});
        const double second = 40.0 + (streamed - at40) / ((at40 - at30) / 10.0);
        EXPECT_NEAR(c.seconds, second, 1.0) << "luma " << streamed << ", source " << at30 << " / " << at40;

        const std::string log = server->process->LogText().substr(logStart);
        const uint32_t target = FirstSeekTarget(log);
        EXPECT_NE(c.segments.end(), std::find(c.segments.begin(), c.segments.end(), target))
            << "-ss " << c.seconds << " asked segment " << target;
        EXPECT_NE(std::string::npos, log.find("Seeking to segment " + std::to_string(target))) << log.substr(0, 20000);
        EXPECT_NE(std::string::npos,
                  log.find("FFMPEG Command Line [ffmpeg.exe -ss " + std::to_string((target - 1) * 5) + " -i "));
    }
}

TEST_F(StreamingE2e, A25FpsClipStreamsAt25FpsWithALevelThatFitsItsSize) {
    const std::string wide = server->clips + "/wide.mp4";
    if (!std::filesystem::exists(wide)) {
        std::filesystem::copy_file(
            mediatest::MakeClip("e2e-wide.mp4", {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i",
                                                 "sine", "-t", "7", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
            wide);
    }
    const std::string url = PlayUrl("Clips/wide.mp4", "<Play><Resolution width=\"640\" height=\"360\"/></Play>");
    const Reply segment = Get("/video/stream/" + StreamIdOf(url) + "/segment-1.ts", "", 60000);
    ASSERT_EQ(200, segment.status) << segment.body.substr(0, 200);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("segment-1.ts"), segment.body);
    const mediatest::VideoFacts video = mediatest::ProbeVideo(dir.file("segment-1.ts"));
    EXPECT_EQ("25/1", video.rate);
    EXPECT_EQ("25/1", video.averageRate);
    EXPECT_NEAR(125, video.frames, 1);  // five seconds, no picture added or dropped
    EXPECT_EQ(640, video.width);
    EXPECT_EQ(360, video.height);
    EXPECT_TRUE(mediatest::H264LevelFits(video.level, video.width, video.height, 25))
        << "level " << video.level << " for " << video.width << "x" << video.height;
}

TEST_F(StreamingE2e, LastSeekTimeTellsWhereTheLastRequestedSegmentStarts) {
    const std::string url = PlayUrl("Clips/short.mp4");
    const std::string id = StreamIdOf(url);
    EXPECT_EQ(SuccessMsg("0"), Get("/video/lastseektime/" + id + "/").body);
    ASSERT_EQ(200, Get("/video/stream/" + id + "/segment-1.ts").status);
    EXPECT_EQ(SuccessMsg("0"), Get("/video/lastseektime/" + id + "/x").body);
    ASSERT_EQ(200, Get("/video/stream/" + id + "/segment-3.ts").status);
    EXPECT_EQ(SuccessMsg("10"), Get("/video/lastseektime/" + id + "/anything").body);
    const Reply malformed = Get("/video/lastseektime/" + id);
    EXPECT_EQ(404, malformed.status);
    EXPECT_EQ(ErrorMsg("GetLastRequestedSeekTime: malformed URI (does not have '/' character)"), malformed.body);
}

// A picture size that takes the transcoder many seconds per segment holds a segment request waiting: a
// video of that size played at its own size.
const char kSlowPlay[] = "<Play><Resolution width=\"3840\" height=\"2160\"/></Play>";
const char kSlowClip[] = "Clips/large.mp4";

// The 3840x2160 video of kSlowClip, put in the shared folder once.
void ShareSlowClip(const Server& server) {
    const std::string path = server.clips + "/large.mp4";
    if (std::filesystem::exists(path)) return;
    std::filesystem::copy_file(
        mediatest::MakeClip("e2e-large.mp4",
                            {"-f", "lavfi", "-i",
                             "color=c=black:size=64x36:rate=25:duration=10,format=gray,geq=lum='4*T',scale=3840:2160,"
                             "format=yuv420p",
                             "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                             "-c:a", "aac"}),
        path);
}

// However large a picture a play asks for, the transcoder makes none larger than the video's own (at
// 4096x4096 a 640x360 video's first segment took 16 s and ffmpeg 3.3 GiB); a smaller one stays as asked.
TEST_F(StreamingE2e, ThePictureIsNeverLargerThanTheVideos) {
    const struct {
        const char* resolution;
        int width, height;
    } cases[] = {{"width=\"4096\" height=\"4096\"", 320, 240}, {"width=\"4096\" height=\"180\"", 320, 180},
                 {"width=\"160\" height=\"120\"", 160, 120}};
    for (const auto& c : cases) {
        const std::string url = PlayUrl("Clips/short.mp4", std::string("<Play><Resolution ") + c.resolution + "/></Play>");
        const size_t logStart = server->process->LogText().size();
        const Reply segment = Get("/video/stream/" + StreamIdOf(url) + "/segment-1.ts", "", 60000);
        ASSERT_EQ(200, segment.status) << c.resolution << ": " << segment.body.substr(0, 200);
        testsupport::TempDir dir;
        testsupport::WriteFile(dir.file("segment-1.ts"), segment.body);
        const mediatest::VideoFacts video = mediatest::ProbeVideo(dir.file("segment-1.ts"));
        EXPECT_EQ(c.width, video.width) << c.resolution;
        EXPECT_EQ(c.height, video.height) << c.resolution;
        EXPECT_NE(std::string::npos, server->process->LogText().find(
                                         " -s " + std::to_string(c.width) + "x" + std::to_string(c.height) + " ", logStart))
            << c.resolution;
    }
}

TEST_F(StreamingE2e, ASecondPlayEndsTheFirstStreamAndItsWaitingRequest) {
    ShareSlowClip(*server);
    const std::string first = StreamIdOf(PlayUrl(kSlowClip, kSlowPlay));
    Clock::time_point answered;
    auto waiting = std::async(std::launch::async, [&] {
        Reply reply = Get("/video/stream/" + first + "/segment-1.ts", "", 60000);
        answered = Clock::now();
        return reply;
    });
    ASSERT_TRUE(RunStarted());
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(0))) << "segment 1 came too soon";

    const std::string second = StreamIdOf(PlayUrl("Clips/short.mp4"));
    const auto played = Clock::now();
    const Reply aborted = waiting.get();
    // The abort itself is told by the reply below; the second play's own probe and start, which a loaded
    // machine may stretch, are not timed. The waiting request looks at its stream every 125 ms, and the
    // bound leaves a loaded machine some 8 s more to notice: a request held until its segment was made
    // or its client gave up would not come back as aborted at all.
    EXPECT_LT(answered - played, std::chrono::seconds(8))
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered - played).count() << " ms after the play";
    EXPECT_EQ(404, aborted.status);
    EXPECT_EQ(ErrorMsg("GetStreamData: StreamManager instance was aborted, probably because another process requested "
                       "a new video. URL is " + first + "/segment-1.ts"),
              aborted.body);
    EXPECT_TRUE(NoRunLeft());
    EXPECT_FALSE(std::filesystem::exists(server->cache + "/" + first));
    EXPECT_EQ(404, Get("/video/stream/" + first + "/index.m3u8").status);
    EXPECT_EQ(200, Get("/video/stream/" + second + "/index.m3u8").status);
}

TEST_F(StreamingE2e, StopEndsTheStreamAndLeavesNoProgramRunning) {
    ShareSlowClip(*server);
    const std::string id = StreamIdOf(PlayUrl(kSlowClip, kSlowPlay));
    auto waiting = std::async(std::launch::async, [&] { return Get("/video/stream/" + id + "/segment-1.ts", "", 60000); });
    ASSERT_TRUE(RunStarted());

    const Reply stopped = Get(std::string("/video/stop/") + kSlowClip);
    EXPECT_EQ(200, stopped.status);
    EXPECT_EQ(SuccessMsg("Stream closed"), stopped.body);
    EXPECT_EQ(404, waiting.get().status);
    EXPECT_TRUE(NoRunLeft()) << "left: " << ChildPrograms(server->process->Pid()).size();
    EXPECT_FALSE(std::filesystem::exists(server->cache + "/" + id));
    const Reply again = Get(std::string("/video/stop/") + kSlowClip);
    EXPECT_EQ(404, again.status);
    EXPECT_EQ(ErrorMsg("StopStreamVideo: Unable to find instance of stream manager that matches " + server->clips +
                       "/large.mp4"),
              again.body);
}

TEST_F(StreamingE2e, DirectPlayServesTheFilesOwnByteRanges) {
    const std::string url = PlayUrl("Clips/short.mp4", "<Play><PlayWithoutConversion/></Play>");
    EXPECT_EQ(server->Base() + "/video/direct/Clips/short.mp4?SessionID=" + server->sessionHex, url);
    const std::string file = testsupport::ReadFile(server->clips + "/short.mp4");
    ASSERT_GT(file.size(), 20000u);
    const std::string size = std::to_string(file.size());
    const struct {
        std::string range;
        int status;
        size_t from, to;
        std::string ifRange = "";
    } cases[] = {
        {"", 200, 0, file.size() - 1},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=0-0", 206, 0, 0},
        {"bytes=1000-", 206, 1000, file.size() - 1},
        {"bytes=-500", 206, file.size() - 500, file.size() - 1},
        {"bytes=" + std::to_string(file.size() - 10) + "-" + std::to_string(file.size() + 1000), 206, file.size() - 10,
         file.size() - 1},
        {"BYTES=0-9", 206, 0, 9},
        // No validator is sent, so none can match: the whole file.
        {"bytes=100-199", 200, 0, file.size() - 1, "\"no-such-tag\""},
        {"bytes=100-199", 200, 0, file.size() - 1, "Sat, 01 Jan 2000 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        const std::string label = c.range + " " + c.ifRange;
        Connection client(server->port);
        const Reply reply = client.Request("GET " + PathOf(url) + " HTTP/1.1\r\nHost: h\r\n" +
                                           (c.range.empty() ? "" : "Range: " + c.range + "\r\n") +
                                           (c.ifRange.empty() ? "" : "If-Range: " + c.ifRange + "\r\n") + "\r\n");
        ASSERT_TRUE(reply.ok) << label;
        EXPECT_EQ(c.status, reply.status) << label;
        EXPECT_EQ("bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/" + size, reply.Header("content-range"))
            << label;
        EXPECT_TRUE(mediatest::SameBytes(reply.body, file.substr(c.from, c.to - c.from + 1))) << label;
        EXPECT_EQ("", reply.Header("etag")) << label;
        EXPECT_EQ("", reply.Header("last-modified")) << label;
    }
    // A player reads it through the direct URL.
    EXPECT_NEAR(12.0, std::stod(mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", url})), 0.6);
    EXPECT_EQ(404, Get("/video/direct/Clips/none.mp4").status);
}

// Players ask for "bytes=N-" and "bytes=-N": with them ffprobe and ffmpeg open a file whose index is at
// its end and seek in it over the direct route.
TEST_F(StreamingE2e, PlayersOpenAndSeekAFileWithItsIndexAtTheEndOverTheDirectRoute) {
    const std::string url = server->Base() + "/video/direct/Clips/clock.mp4?SessionID=" + server->sessionHex;
    EXPECT_NEAR(60.0, std::stod(mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", url})), 0.6);
    // ffprobe seeks to 40 s and shows the first frame it reads there.
    const std::string frame = mediatest::Probe({"-select_streams", "v", "-read_intervals", "40%+#1", "-show_entries",
                                                "frame=pts_time", "-of", "csv=p=0", url});
    ASSERT_FALSE(frame.empty());
    EXPECT_NEAR(40.0, std::stod(frame), 1.1) << frame;
    // ffmpeg seeks to 40 s and decodes the picture there: luma 4 x 40.
    EXPECT_NEAR(160.0, FirstPictureLuma(url, {"-ss", "40"}), 8.0);
}

TEST_F(StreamingE2e, PlayCachedAndTheCacheRouteServeAConvertedFile) {
    std::filesystem::create_directories(server->cache + "/offline");
    std::filesystem::copy_file(server->clips + "/short.mp4", server->cache + "/offline/converted.mkv",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string file = testsupport::ReadFile(server->cache + "/offline/converted.mkv");

    const Reply play = Post("/video/playcached/converted.mkv", "");
    ASSERT_EQ(200, play.status) << play.body;
    const std::string url = server->Base() + "/video/cache/converted.mkv.mp4?SessionID=" + server->sessionHex;
    EXPECT_NE(std::string::npos, play.body.find("<URL>" + url + "</URL>")) << play.body;

    // The play URL and the conversion status's URL, each with and without a range; a range under an
    // If-Range gets the whole file, since no validator is sent that it could match.
    const struct {
        std::string headers;
        bool partial;
    } asked[] = {
        {"", false},
        {"Range: bytes=500-1499\r\n", true},
        {"Range: BYTES=500-1499\r\n", true},
        {"Range: bytes=500-1499\r\nIf-Range: \"no-such-tag\"\r\n", false},
    };
    for (const std::string& path : {PathOf(url), WithSession("/video/cache/offline/converted.mkv")}) {
        for (const auto& a : asked) {
            Connection client(server->port);
            const Reply reply = client.Request("GET " + path + " HTTP/1.1\r\nHost: h\r\n" + a.headers + "\r\n");
            ASSERT_TRUE(reply.ok) << path << " " << a.headers;
            EXPECT_EQ(a.partial ? 206 : 200, reply.status) << path << " " << a.headers;
            EXPECT_TRUE(mediatest::SameBytes(reply.body, a.partial ? file.substr(500, 1000) : file)) << path << " " << a.headers;
        }
    }
    EXPECT_NEAR(12.0, std::stod(mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", url})), 0.6);
}

}  // namespace

namespace {

// A cache folder on a file system of its own, too small for the stream: a tmpfs mounted in a mount
// namespace of the test's thread (the server, forked from it, sees it; nothing outside does).
class SmallCacheFolder {
public:
    SmallCacheFolder(const std::string& path, size_t bytes) : path_(path) {
        std::filesystem::create_directories(path);
        if (unshare(CLONE_NEWNS) != 0) return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallCacheFolder() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace

// A full cache folder: every segment the server answers with 200 is whole (the right length of
// picture, whole transport packets); a segment that could not be written fails with the route's error,
// and the log says why. The stream's 5 s segments take about 290 KB each, its last one (2 s) 115 KB:
// in 200 KiB only the last fits; in 64 KiB none does, and the last one, which the segmenter holds whole
// in its buffer until the end of its input, is cut only when it is written out at the end.
TEST(StreamingFullDiskE2e, NoCutSegmentIsEverServed) {
    REQUIRE_ISOLATED_NETWORK();
    for (const size_t kib : {64, 200}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        Server server;
        SmallCacheFolder cache(server.home.path() + "/Calvoro/cache", kib * 1024);
        ASSERT_TRUE(cache.Mounted()) << "needs root: " << strerror(errno);
        ASSERT_TRUE(server.Start()) << server.process->LogText();

        Connection client(server.port);
        const std::string query = "?SessionID=" + server.sessionHex;
        const std::string host = "\r\nHost: " + server.Host() + "\r\n";
        const Reply play = client.Request("POST /video/play/Clips/short.mp4" + query + " HTTP/1.1" + host +
                                          "Content-Length: 7\r\n\r\n<Play/>");
        ASSERT_EQ(200, play.status) << play.body;
        const size_t at = play.body.find("/video/stream/") + 14;
        const std::string id = play.body.substr(at, play.body.find('/', at) - at);

        const double seconds[] = {5, 5, 2};
        int failed = 0;
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "segment-" + std::to_string(n) + ".ts";
            const Reply reply =
                client.Request("GET /video/stream/" + id + "/" + name + query + " HTTP/1.1" + host + "\r\n", 60000);
            if (reply.status != 200) {
                EXPECT_EQ(404, reply.status);
                EXPECT_EQ(ErrorMsg("File request for " + name + " was aborted"), reply.body);
                ++failed;
                continue;
            }
            EXPECT_EQ(0u, reply.body.size() % 188) << name << ": " << reply.body.size() << " bytes";
            testsupport::TempDir keep;
            testsupport::WriteFile(keep.file(name), reply.body);
            const std::string duration =
                mediatest::Probe({"-show_entries", "format=duration", "-of", "csv=p=0", keep.file(name)});
            EXPECT_NEAR(seconds[n - 1], std::stod(duration), 0.6) << name << ", " << reply.body.size() << " bytes";
        }
        EXPECT_GE(failed, 1) << "the cache folder was not full enough to show anything";
        std::string log = server.process->LogText();
        std::transform(log.begin(), log.end(), log.begin(), ::tolower);
        EXPECT_NE(std::string::npos, log.find("no space left on device")) << server.process->LogText();
    }
}

namespace {

// The resident memory of a process and of its child programs, KiB.
long TreeResidentKiB(pid_t pid) {
    long kib = testsupport::ResidentKiB(pid);
    for (pid_t child : testsupport::ChildrenOf(pid)) kib += TreeResidentKiB(child);
    return kib;
}

// A 4 s Matroska clip whose header claims the given duration: the Segment Info's Duration, an 8-byte
// float in units of the TimecodeScale (1 ms, ffmpeg's default).
std::string ClipClaiming(const std::string& name, double seconds) {
    const std::string base = mediatest::MakeClip("e2e-claim-base.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                                                        "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v",
                                                                        "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    std::string bytes = testsupport::ReadFile(base);
    const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) throw std::runtime_error("no 8-byte Duration element in " + base);
    const double units = seconds * 1000.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &units, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = char(bits >> (56 - 8 * i));
    const std::string path = mediatest::ClipFolder() + "/" + name;
    testsupport::WriteFile(path, bytes);
    return path;
}

// While it lives: the most memory the server and its programs hold, and the longest a paired device's
// folder listing takes, looked at every 100 ms.
class ServerWatch {
public:
    explicit ServerWatch(const Server& server) : server_(server), before_(TreeResidentKiB(server.process->Pid())) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max<long>(peak_, TreeResidentKiB(server_.process->Pid()));
                Connection client(server_.port);
                const auto start = Clock::now();
                const Reply listing = client.Request(httptest::Get("/video/files/?SessionID=" + server_.sessionHex), 30000);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                longestListing_ = std::max<long>(longestListing_, took.count());
                if (listing.status != 200 || listing.body.find("Clips") == std::string::npos) ++failedListings_;
                ++listings_;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~ServerWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long GrowthKiB() const { return peak_ - before_; }
    long LongestListingMs() const { return longestListing_; }
    int Listings() const { return listings_; }
    int FailedListings() const { return failedListings_; }

private:
    const Server& server_;
    const long before_;
    std::atomic<long> peak_{0};
    std::atomic<long> longestListing_{0};
    std::atomic<int> listings_{0};
    std::atomic<int> failedListings_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A header may claim any duration. A small file that claims more than it can hold is refused, however
// large the claim (the duration does not wrap round past 2^32 s); a file large enough for its claim gets
// its playlist of 200,000,000 entries at once, written as it is sent. The server stays small and answers
// a listing promptly throughout.
TEST(StreamingClaimsE2e, DurationsAFileCannotHoldAreRefusedAndLongPlaylistsAreSentAsTheyAreWritten) {
    REQUIRE_ISOLATED_NETWORK();
    Server server;
    ASSERT_TRUE(server.Start()) << server.process->LogText();
    for (const auto& claim : {std::make_pair("claims-1e7.mkv", 1e7), std::make_pair("claims-1e9.mkv", 1e9),
                              std::make_pair("claims-5e9.mkv", 5e9)}) {
        std::filesystem::copy_file(ClipClaiming(claim.first, claim.second), server.clips + "/" + claim.first);
    }
    // 16 GB on disk, nearly all of it a hole: room for 10^9 s at 8 bytes a second.
    const std::string large = server.clips + "/claims-1e9-large.mkv";
    std::filesystem::copy_file(server.clips + "/claims-1e9.mkv", large);
    std::filesystem::resize_file(large, uint64_t(16) << 30);

    const std::string query = "?SessionID=" + server.sessionHex;
    const std::string host = " HTTP/1.1\r\nHost: " + server.Host() + "\r\n";
    ServerWatch watch(server);
    for (const char* name : {"claims-1e7.mkv", "claims-1e9.mkv", "claims-5e9.mkv"}) {
        const size_t logStart = server.process->LogText().size();
        Connection client(server.port);
        const Reply play =
            client.Request("POST /video/play/Clips/" + std::string(name) + query + host + "Content-Length: 7\r\n\r\n<Play/>", 60000);
        EXPECT_EQ(500, play.status) << name << ": " << play.body;
        EXPECT_NE(std::string::npos, play.body.find("<ErrorMsg>Cannot instantiate stream manager class</ErrorMsg>")) << play.body;
        EXPECT_NE(std::string::npos, server.process->LogText().find("Duration from metadata is wrong, so streaming is unsupported",
                                                                    logStart))
            << name;
    }

    Connection client(server.port);
    const Reply play =
        client.Request("POST /video/play/Clips/claims-1e9-large.mkv" + query + host + "Content-Length: 7\r\n\r\n<Play/>", 60000);
    ASSERT_EQ(200, play.status) << play.body;
    const size_t at = play.body.find("/video/stream/");
    ASSERT_NE(std::string::npos, at) << play.body;
    const std::string target = play.body.substr(at, play.body.find("</URL>") - at);
    const std::string id = target.substr(14, target.find('/', 14) - 14);
    const auto asked = Clock::now();
    ASSERT_TRUE(client.Write("GET " + target + host + "\r\n"));
    const std::string start = client.ReadFor(30000, 1 << 20);
    const auto firstMiB = Clock::now() - asked;
    client.Close();  // some 34 GB are left unread

    const size_t headEnd = start.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, headEnd) << start.substr(0, 300);
    const std::string head = start.substr(0, headEnd);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200")) << head;
    const size_t length = head.find("Content-Length: ");
    ASSERT_NE(std::string::npos, length) << head;
    EXPECT_GT(numstr::ToUint64(head.substr(length + 16), 10), uint64_t(200000000) * 100) << head;
    // The entries as they come, numbered from 1, each 5 s.
    std::istringstream lines(start.substr(headEnd + 4));
    std::string line;
    for (const char* expected : {"#EXTM3U", "#EXT-X-TARGETDURATION:5", "#EXT-X-MEDIA-SEQUENCE:0"}) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(std::string(expected) + "\r", line);
    }
    int entries = 0;
    for (std::string info, url;; ++entries) {
        // Whole lines only: the first MiB ends inside one.
        if (!std::getline(lines, info) || lines.eof() || !std::getline(lines, url) || lines.eof()) break;
        EXPECT_EQ("#EXTINF:5, no desc\r", info) << entries;
        EXPECT_EQ(server.Base() + "/video/stream/" + id + "/segment-" + std::to_string(entries + 1) + ".ts" + query + "\r", url);
        if (HasFailure()) break;
    }
    EXPECT_GT(entries, 5000);
    EXPECT_LT(firstMiB, std::chrono::seconds(20))
        << std::chrono::duration_cast<std::chrono::milliseconds>(firstMiB).count() << " ms for the first MiB";

    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connection's end reaches the server
    watch.Stop();
    std::cout << "Memory grew by " << watch.GrowthKiB() / 1024 << " MiB at most; " << watch.Listings()
              << " listings, the longest " << watch.LongestListingMs() << " ms" << std::endl;
    EXPECT_LT(watch.GrowthKiB(), 64 * 1024);
    EXPECT_LT(watch.LongestListingMs(), 1000);
    EXPECT_GT(watch.Listings(), 3);
    EXPECT_EQ(0, watch.FailedListings());
    // The stream's playlist is still there for a player that asks again.
    Connection again(server.port);
    ASSERT_TRUE(again.Write("GET " + target + host + "\r\n"));
    EXPECT_EQ(0u, again.ReadFor(30000, 4096).find("HTTP/1.1 200"));
}
