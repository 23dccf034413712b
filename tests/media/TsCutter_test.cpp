// The MPEG-TS cutter on made-up streams (every case controlled) and on a real encoder's output.
#include "tools/segmenter/TsCutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MediaTestSupport.h"

namespace {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr uint64_t kHz = 90000;

// Builds a transport stream packet by packet.
class StreamBuilder {
public:
    explicit StreamBuilder(bool withVideo = true) : withVideo_(withVideo) {}

    void Packet(uint16_t pid, bool unitStart, bool randomAccess, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(188, 0xFF);
        p[0] = 0x47;
        p[1] = uint8_t((unitStart ? 0x40 : 0) | (pid >> 8));
        p[2] = uint8_t(pid & 0xFF);
        uint8_t& counter = counters_[pid];
        const size_t room = 184;
        const bool adaptation = randomAccess || payload.size() < room;
        p[3] = uint8_t((adaptation ? 0x30 : 0x10) | (counter++ & 0x0F));
        size_t offset = 4;
        if (adaptation) {
            const size_t fieldLength = room - payload.size() - 1;  // fills the packet
            p[4] = uint8_t(fieldLength);
            if (fieldLength > 0) p[5] = randomAccess ? 0x40 : 0x00;
            offset = 5 + fieldLength;
        }
        std::copy(payload.begin(), payload.end(), p.begin() + long(offset));
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    }

    void Sdt() { Packet(0x11, true, false, {0x00, 0x42, 0xF0, 0x05, 0, 1, 0xC1, 0, 0}); }
    // The program's table on pmtPid.
    void Pat(uint16_t pmtPid = kPmtPid) {
        Packet(0, true, false,
               {0x00, 0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, uint8_t(0xE0 | (pmtPid >> 8)), uint8_t(pmtPid), 1, 2, 3, 4});
    }
    void Pmt() {
        std::vector<std::pair<uint8_t, uint16_t>> streams;
        if (withVideo_) streams.push_back({0x1B, kVideoPid});
        streams.push_back({0x03, kAudioPid});
        Pmt(streams);
    }
    // A program table listing (stream type, PID) pairs.
    void Pmt(const std::vector<std::pair<uint8_t, uint16_t>>& streams) {
        std::vector<uint8_t> s = {0x00, 0x02, 0xB0, 0, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
        for (const auto& [type, pid] : streams) s.insert(s.end(), {type, uint8_t(0xE0 | (pid >> 8)), uint8_t(pid), 0xF0, 0x00});
        s[3] = uint8_t(s.size() - 4 + 4);  // section length: what follows the length field, with the CRC
        s.insert(s.end(), {1, 2, 3, 4});
        Packet(kPmtPid, true, false, s);
    }

    // A frame of `packets` packets whose first holds a PES header with pts.
    void Frame(uint16_t pid, uint64_t pts, bool key, size_t packets, bool flagKey = true) {
        std::vector<uint8_t> head = {0, 0, 1, uint8_t(pid == kVideoPid ? 0xE0 : 0xC0), 0, 0, 0x80, 0x80, 5};
        pts &= (uint64_t(1) << 33) - 1;
        head.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
        head.push_back(uint8_t(pts >> 22));
        head.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
        head.push_back(uint8_t(pts >> 7));
        head.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
        // An access unit delimiter and then an IDR or a non-IDR slice.
        head.insert(head.end(), {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88});
        head.resize(170, uint8_t(pts & 0x7F));
        Packet(pid, true, key && flagKey, head);
        for (size_t i = 1; i < packets; ++i) Packet(pid, false, false, std::vector<uint8_t>(184, uint8_t(i)));
    }

    std::string bytes;

private:
    bool withVideo_;
    std::map<uint16_t, uint8_t> counters_;
};

struct StreamShape {
    const char* name;
    double seconds;          // length of the stream
    double keyEvery;         // seconds between keyframes
    bool tablesBeforeKeys;   // PAT and PMT right before every keyframe (as ffmpeg's multiplexer does)
    bool sdtFirst;           // the SDT before the tables (the stream's start and every keyframe)
    bool flagKeys;           // random-access flag on keyframes; else only the picture type tells
    uint64_t firstPts;
    std::vector<double> starts;  // where the segments begin, seconds from the first frame
};

std::string MakeStream(const StreamShape& shape) {
    StreamBuilder b;
    if (shape.sdtFirst) b.Sdt();
    b.Pat();
    b.Pmt();
    const int frames = int(std::lround(shape.seconds * 30));
    const int keyInterval = int(std::lround(shape.keyEvery * 30));
    for (int f = 0; f < frames; ++f) {
        const uint64_t pts = shape.firstPts + uint64_t(f) * 3000;
        const bool key = f % keyInterval == 0;
        if (key && f > 0 && shape.tablesBeforeKeys) {
            if (shape.sdtFirst) b.Sdt();
            b.Pat();
            b.Pmt();
        }
        b.Frame(kVideoPid, pts, key, key ? 4 : 2, shape.flagKeys);
        if (f % 2 == 0) b.Frame(kAudioPid, pts, false, 1);
    }
    return b.bytes;
}

// Keeps every segment in memory and checks the order of calls.
class MemorySink : public tscut::ISegmentSink {
public:
    void Open(uint32_t number) override {
        ASSERT_FALSE(open_) << "segment " << number << " opened before the previous one was closed";
        open_ = true;
        numbers.push_back(number);
        files.emplace_back();
    }
    void Write(const uint8_t* bytes, size_t length) override {
        ASSERT_TRUE(open_);
        files.back().append(reinterpret_cast<const char*>(bytes), length);
    }
    void Close() override {
        ASSERT_TRUE(open_);
        open_ = false;
    }
    bool open() const { return open_; }

    std::vector<uint32_t> numbers;
    std::vector<std::string> files;

private:
    bool open_ = false;
};

struct CutResult {
    MemorySink sink;
    std::vector<tscut::SegmentInfo> segments;
};

void Cut(CutResult& result, const std::string& stream, size_t chunk, double seconds = 5, uint32_t first = 1) {
    tscut::TsCutter cutter(result.sink, seconds, first);
    for (size_t i = 0; i < stream.size(); i += chunk) {
        const size_t n = std::min(chunk, stream.size() - i);
        cutter.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + i, n);
    }
    cutter.Finish();
    result.segments = cutter.Segments();
}

// The segments without their injected table copies, one after the other.
std::string Payload(const CutResult& r) {
    std::string all;
    for (size_t i = 0; i < r.sink.files.size(); ++i) all += r.sink.files[i].substr(r.segments[i].injectedBytes);
    return all;
}

// The presentation time of the first video frame of a segment, and whether it is a keyframe.
bool FirstVideoFrame(const std::string& file, uint64_t& pts, bool& key) {
    for (size_t i = 0; i + 188 <= file.size(); i += 188) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + i;
        const mediatest::TsPacket t = mediatest::ParsePacket(p);
        if (t.pid != kVideoPid || !t.unitStart) continue;
        const uint8_t* pes = p + t.payload;
        pts = (uint64_t((pes[9] >> 1) & 7) << 30) | (uint64_t(pes[10]) << 22) | (uint64_t(pes[11] >> 1) << 15) |
              (uint64_t(pes[12]) << 7) | (pes[13] >> 1);
        key = (pes[9 + 5 + 10] & 0x1F) == 5;
        return true;
    }
    return false;
}

void ExpectStartsWithTables(const std::string& file, const std::string& what) {
    ASSERT_GE(file.size(), 2u * 188) << what;
    const auto packets = mediatest::Packets(file.substr(0, 2 * 188));
    EXPECT_EQ(packets[0].pid, 0) << what << ": first packet is not the PAT";
    EXPECT_EQ(packets[1].pid, kPmtPid) << what << ": second packet is not the PMT";
}

class TsCutterShapes : public ::testing::TestWithParam<StreamShape> {};

TEST_P(TsCutterShapes, CutsAtKeyframesOnTheSegmentGridAndKeepsEveryByte) {
    const StreamShape& shape = GetParam();
    const std::string stream = MakeStream(shape);
    CutResult r;
    Cut(r, stream, 65536);

    const std::vector<double>& starts = shape.starts;
    ASSERT_EQ(r.segments.size(), starts.size());
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const std::string what = std::string(shape.name) + " segment " + std::to_string(i + 1);
        EXPECT_EQ(r.sink.numbers[i], i + 1);
        ExpectStartsWithTables(r.sink.files[i], what);
        uint64_t pts = 0;
        bool key = false;
        ASSERT_TRUE(FirstVideoFrame(r.sink.files[i], pts, key)) << what;
        EXPECT_TRUE(key) << what;
        EXPECT_TRUE(r.segments[i].startsWithKeyframe) << what;
        const uint64_t sinceFirst = (pts - shape.firstPts) & ((uint64_t(1) << 33) - 1);  // the clock is 33 bits
        EXPECT_NEAR(double(sinceFirst) / kHz, starts[i], 1e-6) << what;
        const double end = i + 1 < starts.size() ? starts[i + 1] : shape.seconds;
        EXPECT_NEAR(r.segments[i].seconds, end - starts[i], 1e-6) << what;
        EXPECT_EQ(r.segments[i].bytes, r.sink.files[i].size());
    }
    EXPECT_TRUE(mediatest::SameBytes(Payload(r), stream));
    // Tables right before the keyframe are used as they stand; copies only where none are at hand.
    for (size_t i = 1; i < r.segments.size(); ++i) {
        EXPECT_EQ(r.segments[i].injectedBytes, shape.tablesBeforeKeys ? 0u : 2u * 188) << "segment " << i + 1;
    }
    EXPECT_EQ(r.segments[0].injectedBytes, shape.sdtFirst ? 2u * 188 : 0u);
    EXPECT_FALSE(r.sink.open());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TsCutterShapes,
    ::testing::Values(StreamShape{"ffmpeg_like", 23, 5, true, true, true, 126000, {0, 5, 10, 15, 20}},
                      StreamShape{"key_every_second", 23, 1, true, false, true, 0, {0, 5, 10, 15, 20}},
                      StreamShape{"no_tables_at_keys", 17, 1, false, false, true, 900, {0, 5, 10, 15}},
                      // Late keyframes: the cut waits for one, and the next cut is back on the 5 s grid.
                      StreamShape{"key_every_3s", 25, 3, true, true, true, 126000, {0, 6, 12, 15, 21}},
                      StreamShape{"unflagged_idr", 12, 1, false, true, false, 126000, {0, 5, 10}},
                      StreamShape{"clock_wraps", 16, 1, true, false, true, (uint64_t(1) << 33) - 7 * kHz,
                                  {0, 5, 10, 15}}),
    [](const ::testing::TestParamInfo<StreamShape>& info) { return std::string(info.param.name); });

TEST(TsCutter, ChunkSizesDoNotChangeTheOutput) {
    const std::string stream = MakeStream({"x", 16, 1, true, true, true, 126000, {}});
    CutResult whole;
    Cut(whole, stream, stream.size());
    ASSERT_EQ(whole.segments.size(), 4u);
    for (size_t chunk : {size_t(1), size_t(187), size_t(189), size_t(4096)}) {
        CutResult r;
        Cut(r, stream, chunk);
        EXPECT_TRUE(mediatest::SameFiles(r.sink.files, whole.sink.files)) << "chunk " << chunk;
    }
}

TEST(TsCutter, NumbersFromTheFirstNumberAndHonoursTheLength) {
    const std::string stream = MakeStream({"x", 20, 1, true, false, true, 0, {}});
    CutResult r;
    Cut(r, stream, 10000, 4, 7);
    EXPECT_EQ(r.sink.numbers, (std::vector<uint32_t>{7, 8, 9, 10, 11}));
    EXPECT_TRUE(mediatest::SameBytes(Payload(r), stream));
}

TEST(TsCutter, GarbageAndATrailingPartialPacketPassThrough) {
    std::string stream = "junk!" + MakeStream({"x", 11, 1, true, false, true, 0, {}});
    stream.insert(stream.size() / 2 / 188 * 188 + 5, "\x01\x02\x03");  // out of step in the middle
    stream += std::string(100, '\x47');                                // cut off at the end
    CutResult r;
    Cut(r, stream, 777);
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_TRUE(mediatest::SameBytes(Payload(r), stream));
}

TEST(TsCutter, AudioOnlyStreamIsCutAtAudioFrames) {
    StreamBuilder b(false);
    b.Pat();
    b.Pmt();
    for (int f = 0; f < 12 * 20; ++f) b.Frame(kAudioPid, uint64_t(f) * 4500, false, 1);
    CutResult r;
    Cut(r, b.bytes, 5000);
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_NEAR(r.segments[0].seconds, 5.0, 1e-6);
    EXPECT_NEAR(r.segments[1].seconds, 5.0, 1e-6);
    EXPECT_NEAR(r.segments[2].seconds, 2.0, 1e-6);
    EXPECT_TRUE(mediatest::SameBytes(Payload(r), b.bytes));
}

// Picture and sound of their own lengths, multiplexed as ffmpeg does: each sound frame after the picture
// of the same time, tables before every keyframe (one each 5 s), and at the picture's end the encoder's
// last pictures (tailSeconds of them) after the sound that runs on past them.
struct TailShape {
    const char* name;
    double picture;         // seconds of picture (0: the run has no picture, though its tables list one)
    double sound;           // seconds of sound
    double tailSeconds;     // the picture's last seconds that come after later sound
    double soundLead;       // every sound frame this much earlier than its time says
    std::vector<double> starts;  // where the segments begin
    size_t withPicture;     // how many of the segments, from the first, have a picture
};

// Packets written into a made-up stream at a place of the multiplexer's order (seconds, as in the shape).
struct Insert {
    double order;
    std::function<void(StreamBuilder&)> write;
};

std::string MakeTailStream(const TailShape& shape, const std::vector<Insert>& inserts = {}) {
    struct Unit {
        double order;  // where the multiplexer puts it
        bool video;
        uint64_t pts;
        bool key;
        const Insert* insert = nullptr;
    };
    std::vector<Unit> units;
    for (const Insert& i : inserts) units.push_back({i.order, false, 0, false, &i});
    const uint64_t first = 126000;
    const int pictures = int(std::lround(shape.picture * 30));
    for (int f = 0; f < pictures; ++f) {
        const double t = f / 30.0;
        const bool tail = t >= shape.picture - shape.tailSeconds;
        units.push_back({tail ? shape.picture + 1.3 + t / 1000 : t, true, first + uint64_t(f) * 3000, f % 150 == 0});
    }
    const int sounds = int(std::lround(shape.sound * 15));
    for (int f = 0; f < sounds; ++f) units.push_back({f / 15.0 + 0.001 - shape.soundLead, false, first + uint64_t(f) * 6000, false});
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.order < b.order; });
    StreamBuilder b;
    b.Pat();
    b.Pmt();
    for (const Unit& u : units) {
        if (u.insert) {
            u.insert->write(b);
            continue;
        }
        if (u.video && u.key && u.pts != first) {
            b.Pat();
            b.Pmt();
        }
        b.Frame(u.video ? kVideoPid : kAudioPid, u.pts, u.key, u.video ? (u.key ? 4 : 2) : 1);
    }
    return b.bytes;
}

// The time stamps of the frames of one stream in a file, in order.
std::vector<double> FrameTimes(const std::string& file, uint16_t pid) {
    std::vector<double> times;
    for (size_t i = 0; i + 188 <= file.size(); i += 188) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + i;
        const mediatest::TsPacket t = mediatest::ParsePacket(p);
        if (t.pid != pid || !t.unitStart) continue;
        const uint8_t* pes = p + t.payload;
        const uint64_t pts = (uint64_t((pes[9] >> 1) & 7) << 30) | (uint64_t(pes[10]) << 22) |
                             (uint64_t(pes[11] >> 1) << 15) | (uint64_t(pes[12]) << 7) | (pes[13] >> 1);
        times.push_back(double(pts - 126000) / kHz);
    }
    return times;
}

// Each stream's packets, in order.
std::map<uint16_t, std::vector<std::string>> PacketsByPid(const std::string& bytes) {
    std::map<uint16_t, std::vector<std::string>> byPid;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) {
        byPid[mediatest::ParsePacket(reinterpret_cast<const uint8_t*>(bytes.data()) + i).pid].push_back(bytes.substr(i, 188));
    }
    return byPid;
}

class TsCutterTails : public ::testing::TestWithParam<TailShape> {};

// Where the sound runs on past the picture, the cuts go on at the sound's frames on the same 5 s grid,
// so the stream is cut over its whole length; everywhere else the picture's keyframes cut as ever.
TEST_P(TsCutterTails, CutsTheWholeLengthOfPictureAndSound) {
    const TailShape& shape = GetParam();
    const std::string stream = MakeTailStream(shape);
    CutResult r;
    Cut(r, stream, 9000);

    ASSERT_EQ(r.segments.size(), shape.starts.size());
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const std::string what = std::string(shape.name) + " segment " + std::to_string(i + 1);
        const std::string& file = r.sink.files[i];
        ExpectStartsWithTables(file, what);
        const std::vector<double> pictures = FrameTimes(file, kVideoPid);
        const std::vector<double> sounds = FrameTimes(file, kAudioPid);
        const double end = i + 1 < shape.starts.size() ? shape.starts[i + 1] : 1e9;
        if (i < shape.withPicture) {
            ASSERT_FALSE(pictures.empty()) << what;
            uint64_t pts = 0;
            bool key = false;
            ASSERT_TRUE(FirstVideoFrame(file, pts, key)) << what;
            EXPECT_TRUE(key) << what;
            EXPECT_NEAR(pictures.front(), shape.starts[i], 1e-6) << what;
            for (double t : pictures) EXPECT_LT(t, end) << what;
        } else {
            EXPECT_TRUE(pictures.empty()) << what;
            ASSERT_FALSE(sounds.empty()) << what;
            // A sound cut: the segment's sound from its start to the next cut, none of it elsewhere.
            EXPECT_GE(sounds.front(), shape.starts[i]) << what;
            EXPECT_LT(sounds.front(), shape.starts[i] + 0.07) << what;
            for (double t : sounds) EXPECT_LT(t, end) << what;
            if (i > 0) {
                for (double t : FrameTimes(r.sink.files[i - 1], kAudioPid)) EXPECT_LT(t, shape.starts[i]) << what;
            }
        }
    }
    // Every packet once, each stream's in its order.
    EXPECT_EQ(PacketsByPid(Payload(r)), PacketsByPid(stream));
    EXPECT_FALSE(r.sink.open());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TsCutterTails,
    ::testing::Values(TailShape{"sound_past_by_0_3", 5, 5.3, 0, 0, {0, 5}, 1},
                      TailShape{"sound_past_by_1_5", 10, 11.5, 1.5, 0, {0, 5, 10}, 2},
                      TailShape{"sound_past_by_11_5", 10, 21.5, 1.5, 0, {0, 5, 10, 15, 20}, 2},
                      TailShape{"sound_past_by_60_3", 60, 60.3, 1.5, 0, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}, 12},
                      TailShape{"picture_past_sound", 5.3, 5, 0, 0, {0, 5}, 2},
                      TailShape{"equal_5_2", 5.2, 5.2, 0, 0, {0, 5}, 2},
                      TailShape{"equal_0_8", 0.8, 0.8, 0, 0, {0}, 1},
                      TailShape{"no_picture", 0, 12, 0, 0, {0, 5, 10}, 0},
                      // Sound ahead of its picture all along: held at each cut until the keyframe comes.
                      TailShape{"sound_leads_by_0_3", 23, 23, 0, 0.3, {0, 5, 10, 15, 20}, 5}),
    [](const ::testing::TestParamInfo<TailShape>& info) { return std::string(info.param.name); });

// One piece of a stream as the cutter reads it: a packet, or bytes that are none (out of step between
// packets, or a partial packet at the end), pid -1.
struct Piece {
    int pid;
    std::string_view bytes;
};

// For streams whose bytes out of step hold no sync byte, which makes where each packet starts plain.
std::vector<Piece> Pieces(std::string_view bytes) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = at + 188;
        int pid = -1;
        if (bytes[at] != '\x47') {
            end = bytes.find('\x47', at);
        } else if (end <= bytes.size()) {
            pid = mediatest::ParsePacket(reinterpret_cast<const uint8_t*>(bytes.data()) + at).pid;
        }
        end = std::min(end, bytes.size());
        pieces.push_back({pid, bytes.substr(at, end - at)});
        at = end;
    }
    return pieces;
}

// Every byte of the input written once (the table copies that lead segments aside): each stream's
// packets in their order, and bytes that are no packets at their place, everything before them before.
::testing::AssertionResult KeepsEveryPacketInItsOrder(const CutResult& r, const std::string& input) {
    if (r.sink.open()) return ::testing::AssertionFailure() << "the last segment was not closed";
    for (size_t i = 0; i < r.segments.size(); ++i) {
        if (r.segments[i].bytes != r.sink.files[i].size() || r.segments[i].injectedBytes > r.segments[i].bytes) {
            return ::testing::AssertionFailure() << "segment " << i + 1 << " counts " << r.segments[i].bytes
                                                 << " bytes, " << r.segments[i].injectedBytes << " injected, for "
                                                 << r.sink.files[i].size() << " written";
        }
    }
    const std::string output = Payload(r);
    if (output.size() != input.size()) {
        return ::testing::AssertionFailure() << "wrote " << output.size() << " of " << input.size() << " bytes";
    }
    // The packets between two runs of non-packets, by stream.
    using Run = std::map<int, std::vector<std::string_view>>;
    auto runs = [](std::string_view bytes) {
        std::vector<std::pair<Run, std::string_view>> all(1);
        for (const Piece& piece : Pieces(bytes)) {
            if (piece.pid >= 0) {
                all.back().first[piece.pid].push_back(piece.bytes);
            } else {
                all.back().second = piece.bytes;
                all.emplace_back();
            }
        }
        return all;
    };
    const auto in = runs(input);
    const auto out = runs(output);
    if (in.size() != out.size()) return ::testing::AssertionFailure() << out.size() << " runs between non-packets, not " << in.size();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].second != out[i].second) return ::testing::AssertionFailure() << "non-packet bytes " << i << " differ";
        for (const auto& [pid, packets] : in[i].first) {
            const auto found = out[i].first.find(pid);
            const std::vector<std::string_view> none;
            const std::vector<std::string_view>& written = found == out[i].first.end() ? none : found->second;
            size_t same = 0;
            while (same < packets.size() && same < written.size() && packets[same] == written[same]) ++same;
            if (same != packets.size() || written.size() != packets.size()) {
                return ::testing::AssertionFailure() << "run " << i << ", PID " << pid << ": " << written.size()
                                                     << " packets written of " << packets.size()
                                                     << ", the first " << same << " in their order";
            }
        }
        if (in[i].first.size() != out[i].first.size()) return ::testing::AssertionFailure() << "run " << i << " gained a PID";
    }
    return ::testing::AssertionSuccess();
}

// The stream's tables change for a moment while sound past a cut is held back: the packets of that moment
// are held or let through by what the tables said then, and still go out once each, in their order.
struct TableChange {
    const char* name;
    TailShape shape;
    double from, to;  // where the changed tables and the restored ones stand in the multiplexer's order
    std::function<void(StreamBuilder&)> change;
    std::function<void(StreamBuilder&)> restore;
};

void PrintTo(const TableChange& c, std::ostream* os) { *os << c.name; }

class TsCutterTableChanges : public ::testing::TestWithParam<TableChange> {};

TEST_P(TsCutterTableChanges, KeepEveryPacketOnceInItsOrder) {
    const TableChange& c = GetParam();
    const std::string stream = MakeTailStream(c.shape, {{c.from, c.change}, {c.to, c.restore}});
    for (size_t chunk : {size_t(1), size_t(188 * 5 + 3), size_t(9000), stream.size()}) {
        CutResult r;
        Cut(r, stream, chunk);
        EXPECT_TRUE(KeepsEveryPacketInItsOrder(r, stream)) << c.name << ", chunk " << chunk;
        // The cuts before the change stand.
        ASSERT_GE(r.segments.size(), 3u) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            uint64_t pts = 0;
            bool key = false;
            ASSERT_TRUE(FirstVideoFrame(r.sink.files[i], pts, key)) << c.name;
            EXPECT_TRUE(key && r.segments[i].startsWithKeyframe) << c.name << " segment " << i + 1;
            EXPECT_EQ(pts, 126000 + i * 5 * kHz) << c.name << " segment " << i + 1;
        }
    }
}

void PmtWithoutStreams(StreamBuilder& b) { b.Pmt({}); }
void PmtElsewhere(StreamBuilder& b) { b.Pat(kPmtPid + 1); }
void PmtOfSoundAlone(StreamBuilder& b) { b.Pmt({{0x03, kAudioPid}}); }
void TablesAgain(StreamBuilder& b) {
    b.Pat();
    b.Pmt();
}

// The picture ends at 10 s and its last 1.5 s come after the sound up to 11.3 s; the sound goes on to
// 17 s (or 13 s). With the sound 0.3 s ahead all along, it is held at each cut until the keyframe comes.
const TailShape kLongSound{"", 10, 17, 1.5, 0, {}, 0};
const TailShape kShortSound{"", 10, 13, 1.5, 0, {}, 0};
const TailShape kSoundAhead{"", 12, 12, 0, 0.3, {}, 0};

INSTANTIATE_TEST_SUITE_P(
    Streams, TsCutterTableChanges,
    ::testing::Values(
        // Among the picture's last frames, after the sound past its end.
        TableChange{"no_streams_in_the_tail", kLongSound, 11.3, 11.309, PmtWithoutStreams, TablesAgain},
        TableChange{"program_moves_in_the_tail", kLongSound, 11.3, 11.309, PmtElsewhere, TablesAgain},
        TableChange{"sound_alone_in_the_tail", kLongSound, 11.3, 11.309, PmtOfSoundAlone, TablesAgain},
        // Among the last pictures before the 10 s cut, which come after sound held there.
        TableChange{"no_streams_before_the_key", kSoundAhead, 9.8, 9.9, PmtWithoutStreams, TablesAgain},
        TableChange{"program_moves_before_the_key", kSoundAhead, 9.8, 9.9, PmtElsewhere, TablesAgain},
        // The same where the input ends less than a segment after the sound's hold began.
        TableChange{"no_streams_in_the_tail_near_the_end", kShortSound, 11.3, 11.309, PmtWithoutStreams, TablesAgain},
        TableChange{"program_moves_in_the_tail_near_the_end", kShortSound, 11.3, 11.309, PmtElsewhere, TablesAgain}),
    [](const ::testing::TestParamInfo<TableChange>& info) { return std::string(info.param.name); });

// Faults of a stream that keep where its packets start plain: bytes changed in packets (headers, tables
// and time stamps too), packets copied over others, dropped and tables copied with a change, runs of
// bytes that are no packets between them, and a partial packet at the end.
std::string Damage(const std::string& clean, std::mt19937_64& random) {
    std::vector<std::string> packets;
    for (size_t i = 0; i + 188 <= clean.size(); i += 188) packets.push_back(clean.substr(i, 188));
    auto pick = [&random](size_t n) { return size_t(random() % n); };
    auto isTable = [](const std::string& p) {
        const uint16_t pid = mediatest::ParsePacket(reinterpret_cast<const uint8_t*>(p.data())).pid;
        return pid == 0 || pid == kPmtPid;
    };
    const size_t faults = 1 + pick(40);
    for (size_t f = 0; f < faults && packets.size() > 2; ++f) {
        size_t at = pick(packets.size());
        switch (pick(5)) {
            case 0:
                packets[at][1 + pick(187)] = char(random());
                break;
            case 1: {  // the time stamp of the next packet that begins a frame
                while (at + 1 < packets.size() && !(packets[at][1] & 0x40)) ++at;
                const size_t pes = mediatest::ParsePacket(reinterpret_cast<const uint8_t*>(packets[at].data())).payload;
                for (size_t k = pes + 9; k < std::min<size_t>(pes + 14, 188); ++k) packets[at][k] = char(random());
                break;
            }
            case 2:
                packets[at] = packets[pick(packets.size())];
                break;
            case 3:
                packets.erase(packets.begin() + long(at));
                break;
            default: {  // a table packet elsewhere, changed
                std::vector<size_t> tables;
                for (size_t i = 0; i < packets.size(); ++i) {
                    if (isTable(packets[i])) tables.push_back(i);
                }
                if (tables.empty()) break;
                std::string copy = packets[tables[pick(tables.size())]];
                const size_t payload = mediatest::ParsePacket(reinterpret_cast<const uint8_t*>(copy.data())).payload;
                if (payload < 188) copy[payload + pick(std::min<size_t>(188 - payload, 30))] = char(random());
                packets.insert(packets.begin() + long(pick(packets.size() + 1)), copy);
                break;
            }
        }
    }
    // Non-packets between packets: two packets at least after each (so where the next packet starts is plain).
    std::vector<size_t> gaps;
    for (size_t n = pick(4); n > 0; --n) gaps.push_back(pick(packets.size() - 1));
    std::sort(gaps.begin(), gaps.end());
    std::string damaged;
    size_t gap = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (gap < gaps.size() && gaps[gap] == i) {
            std::string junk(1 + pick(400), '\0');
            for (char& c : junk) {
                const size_t value = pick(255);
                c = char(value < 0x47 ? value : value + 1);  // anything but the sync byte
            }
            damaged += junk;
            while (gap < gaps.size() && gaps[gap] < i + 2) ++gap;
        }
        damaged += packets[i];
    }
    if (pick(4) == 0) damaged.resize(damaged.size() - 1 - pick(187));
    return damaged;
}

// Whatever the faults and however the input comes in pieces, the output is the input, each stream's
// packets in their order.
TEST(TsCutter, DamagedStreamsKeepEveryPacketInItsOrder) {
    const std::string real = mediatest::ReadAll(mediatest::MakeClip(
        "long_sound.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=12", "-f", "lavfi", "-i",
                          "sine=duration=14", "-c:v", "libx264", "-preset", "ultrafast", "-force_key_frames",
                          "expr:gte(t,n_forced*5)", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"}));
    const std::vector<std::pair<const char*, std::string>> streams = {
        {"ffmpeg, 12 s picture and 14 s sound", real},
        {"picture's tail after the sound", MakeTailStream(kLongSound)},
        {"sound ahead of the picture", MakeTailStream(kSoundAhead)}};
    for (const auto& [name, clean] : streams) {
        for (uint64_t seed = 1; seed <= 200; ++seed) {
            std::mt19937_64 random(seed);
            const std::string stream = Damage(clean, random);
            const size_t largest = seed % 4 == 0 ? 400 : 5000;
            CutResult r;
            tscut::TsCutter cutter(r.sink, 5, 1);
            for (size_t at = 0; at < stream.size();) {
                const size_t n = std::min(stream.size() - at, 1 + size_t(random() % largest));
                cutter.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n);
                at += n;
            }
            cutter.Finish();
            r.segments = cutter.Segments();
            ASSERT_TRUE(KeepsEveryPacketInItsOrder(r, stream)) << name << ", seed " << seed;
        }
    }
}

TEST(TsCutter, EmptyInputMakesNoSegment) {
    CutResult r;
    Cut(r, std::string(), 1);
    EXPECT_TRUE(r.sink.numbers.empty());
}

TEST(TsCutter, PlaylistListsClosedSegmentsWithTheirLengths) {
    std::vector<tscut::SegmentInfo> segments(3);
    segments[0].number = 4;
    segments[0].seconds = 5.005;
    segments[1].number = 5;
    segments[1].seconds = 5.4;
    segments[2].number = 6;
    segments[2].seconds = 1.25;
    EXPECT_EQ(tscut::BuildPlaylist(segments, 5, "http://h/video/stream/ab12/", "segment", true),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:4\n"
              "#EXTINF:5.005,\nhttp://h/video/stream/ab12/segment-4.ts\n"
              "#EXTINF:5.400,\nhttp://h/video/stream/ab12/segment-5.ts\n"
              "#EXTINF:1.250,\nhttp://h/video/stream/ab12/segment-6.ts\n#EXT-X-ENDLIST\n");
    segments[1].seconds = 5.6;  // rounds to 6: the target duration follows
    EXPECT_NE(tscut::BuildPlaylist(segments, 5, "", "s", false).find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
    EXPECT_EQ(tscut::BuildPlaylist(segments, 5, "", "s", false).find("ENDLIST"), std::string::npos);
}

// On a real encoder's output every segment starts with a keyframe and lasts 5 +- 0.2 s.
TEST(TsCutter, RealEncoderOutput) {
    const std::string clip = mediatest::MakeTsClip("cutter.ts", 17);
    const std::string stream = mediatest::ReadAll(clip);
    CutResult r;
    Cut(r, stream, 32768);
    ASSERT_EQ(r.segments.size(), 4u);
    EXPECT_TRUE(mediatest::SameBytes(Payload(r), stream));
    testsupport::TempDir dir;
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const std::string what = "segment " + std::to_string(i + 1);
        ExpectStartsWithTables(r.sink.files[i], what);
        if (i + 1 < r.segments.size()) {
            EXPECT_NEAR(r.segments[i].seconds, 5.0, 0.2) << what;
        }
        const std::string path = dir.file("s" + std::to_string(i) + ".ts");
        testsupport::WriteFile(path, r.sink.files[i]);
        // ffprobe's own reading: the segment's first video packet is a keyframe.
        const std::string flags = mediatest::Probe({"-select_streams", "v", "-show_entries", "packet=flags",
                                                    "-of", "csv=p=0", path});
        EXPECT_EQ(flags.substr(0, 1), "K") << what << ": " << flags;
    }
    EXPECT_NEAR(r.segments.back().seconds, 2.0, 0.2);
}

}  // namespace
