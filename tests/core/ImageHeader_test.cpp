// The picture header reader: sizes of real PNG and JPEG files as their decoders see them, and a table of
// hostile headers (truncated, lying, out of order, huge segments) that it must refuse or read right.
#include "core/ImageHeader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/image.h>

#include "kivlib/KivFileStream.h"
#include "kivlib/kiv_text.h"
#include "media/MediaTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Be16(uint32_t v) { return std::string{char(v >> 8), char(v)}; }

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A PNG head: the signature and a first chunk (by default a whole IHDR: 8-bit RGB), CRC not checked.
std::string PngHead(uint32_t width, uint32_t height, uint32_t length = 13, const std::string& type = "IHDR") {
    return kPngSignature + Be32(length) + type + Be32(width) + Be32(height) + std::string("\x08\x02\x00\x00\x00", 5) +
           Be32(0);
}

// A JPEG marker segment: 0xFF, the marker, the length (2 + payload) and the payload.
std::string Segment(uint8_t marker, const std::string& payload) {
    return std::string{char(0xFF), char(marker)} + Be16(uint32_t(payload.size() + 2)) + payload;
}
std::string Frame(uint8_t marker, uint32_t height, uint32_t width, int components = 3) {
    std::string payload = std::string(1, char(8)) + Be16(height) + Be16(width) + char(components);
    for (int i = 0; i < components; ++i) payload += std::string{char(i + 1), char(0x11), char(0)};
    return Segment(marker, payload);
}
const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);
const std::string kDqt = Segment(0xDB, std::string(65, '\x01'));
const std::string kSos = Segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
const std::string kApp0 = Segment(0xE0, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));

// An EXIF block whose preview is a JPEG of its own: the frame inside must not be taken for the picture's.
std::string ExifWithPreview(uint32_t height, uint32_t width) {
    return Segment(0xE1, std::string("Exif\0\0", 6) + kSoi + Frame(0xC0, height, width) + kEoi);
}

// A whole file in memory, counting what is read from it.
class MemoryStream : public IBlockingStream {
public:
    explicit MemoryStream(std::string bytes, uint64_t size = 0) : bytes_(std::move(bytes)), size_(size ? size : bytes_.size()) {}
    size_t Read(void* buffer, size_t length) override {
        if (position_ >= bytes_.size()) return 0;
        const size_t count = std::min<uint64_t>(length, bytes_.size() - position_);
        memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        read += count;
        return count;
    }
    bool Write(const void*, size_t) override { return false; }
    bool Seek(uint64_t offset) override {
        position_ = offset;
        return true;
    }
    uint64_t GetSize() override { return size_; }
    bool Sync() override { return false; }

    uint64_t read = 0;

private:
    std::string bytes_;
    uint64_t size_;
    uint64_t position_ = 0;
};

struct HeaderCase {
    const char* what;
    std::string bytes;
    bool readable;
    ImageKind kind;
    uint32_t width, height;
};

TEST(ImageHeader, ReadsWhatTheDecoderWouldAndRefusesTheRest) {
    const std::string baseline = kSoi + kApp0 + kDqt + Frame(0xC0, 3000, 4000) + kSos + kEoi;
    const HeaderCase cases[] = {
        {"PNG", PngHead(40, 20), true, ImageKind::Png, 40, 20},
        {"PNG of the largest sides", PngHead(0x7fffffff, 0x7fffffff), true, ImageKind::Png, 0x7fffffff, 0x7fffffff},
        {"PNG wider than PNG allows", PngHead(0x80000000, 1), false, {}, 0, 0},
        {"PNG width 0", PngHead(0, 20), false, {}, 0, 0},
        {"PNG height 0", PngHead(40, 0), false, {}, 0, 0},
        {"PNG whose IHDR lies about its length", PngHead(40, 20, 12), false, {}, 0, 0},
        {"PNG whose first chunk is not IHDR", PngHead(40, 20, 13, "gAMA"), false, {}, 0, 0},
        {"PNG cut in its IHDR", PngHead(40, 20).substr(0, 20), false, {}, 0, 0},
        {"PNG signature alone", kPngSignature, false, {}, 0, 0},
        {"baseline JPEG", baseline, true, ImageKind::Jpeg, 4000, 3000},
        {"progressive JPEG", kSoi + kDqt + Frame(0xC2, 480, 640, 1) + kSos, true, ImageKind::Jpeg, 640, 480},
        {"arithmetic-coded JPEG", kSoi + Frame(0xC9, 10, 20), true, ImageKind::Jpeg, 20, 10},
        {"JPEG whose EXIF preview has a frame of its own", kSoi + ExifWithPreview(120, 160) + kDqt + Frame(0xC0, 4000, 6000),
         true, ImageKind::Jpeg, 6000, 4000},
        {"JPEG with fill bytes, stuffed zeros and stray bytes between segments",
         kSoi + std::string("\xFF\xFF\xFF", 3) + kDqt + std::string("junk\xFF\x00", 6) + Frame(0xC1, 7, 9), true,
         ImageKind::Jpeg, 9, 7},
        {"JPEG with restart markers before its frame", kSoi + std::string("\xFF\xD0\xFF\x01", 4) + Frame(0xC0, 2, 3), true,
         ImageKind::Jpeg, 3, 2},
        {"JPEG with a scan before any frame", kSoi + kDqt + kSos + Frame(0xC0, 2, 3), false, {}, 0, 0},
        {"JPEG that ends before any frame", kSoi + kDqt + kEoi + Frame(0xC0, 2, 3), false, {}, 0, 0},
        {"JPEG with a second start", kSoi + kSoi + Frame(0xC0, 2, 3), false, {}, 0, 0},
        {"lossless JPEG, which the decoder refuses", kSoi + Frame(0xC3, 2, 3), false, {}, 0, 0},
        {"JPEG with an unknown marker", kSoi + Segment(0xF0, "xx") + Frame(0xC0, 2, 3), false, {}, 0, 0},
        {"JPEG segment whose length is below 2", kSoi + std::string("\xFF\xDB\x00\x01", 4) + Frame(0xC0, 2, 3), false,
         {}, 0, 0},
        {"JPEG frame whose length disagrees with its components", kSoi + Segment(0xC0, std::string("\x08\x00\x02\x00\x03\x03", 6)),
         false, {}, 0, 0},
        {"JPEG frame of height 0", kSoi + Frame(0xC0, 0, 3), false, {}, 0, 0},
        {"JPEG frame of width 0", kSoi + Frame(0xC0, 3, 0), false, {}, 0, 0},
        {"JPEG cut inside a segment", (kSoi + kApp0 + kDqt).substr(0, 30), false, {}, 0, 0},
        {"JPEG cut inside its frame", (kSoi + Frame(0xC0, 2, 3)).substr(0, 9), false, {}, 0, 0},
        {"JPEG whose segment claims more than the file holds", kSoi + std::string("\xFF\xE1\xFF\xFF", 4) + "short", false,
         {}, 0, 0},
        {"text", "plain text, not a picture", false, {}, 0, 0},
        {"GIF", "GIF89a\x10\x00\x10\x00", false, {}, 0, 0},
        {"empty", "", false, {}, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        MemoryStream in(c.bytes);
        ImageHeader header;
        header.width = 1234;
        ASSERT_EQ(c.readable, ReadImageHeader(in, header)) << c.what;
        if (!c.readable) continue;
        EXPECT_EQ(c.kind, header.kind) << c.what;
        EXPECT_EQ(c.width, header.width) << c.what;
        EXPECT_EQ(c.height, header.height) << c.what;
    }
}

// Damaged headers, made by flipping, dropping and cutting bytes of good ones with a fixed seed: the
// reader never reads outside its buffer (the sanitizer builds watch that), and whatever it accepts has
// both sides above 0 and within what its kind allows.
TEST(ImageHeader, DamagedHeadersNeverMisleadIt) {
    const std::string goods[] = {PngHead(640, 480), kSoi + kApp0 + ExifWithPreview(120, 160) + kDqt + Frame(0xC2, 3000, 4000) + kSos};
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = goods[round % 2];
        for (int damage = 1 + next() % 4; damage > 0; --damage) {
            const size_t at = next() % bytes.size();
            switch (next() % 3) {
                case 0: bytes[at] = char(next()); break;
                case 1: bytes.erase(at, 1 + next() % 8); break;
                default: bytes.resize(at); break;
            }
            if (bytes.empty()) break;
        }
        MemoryStream in(bytes);
        ImageHeader header;
        if (!ReadImageHeader(in, header)) continue;
        ++accepted;
        ASSERT_GT(header.width, 0u) << round;
        ASSERT_GT(header.height, 0u) << round;
        ASSERT_LE(header.width, header.kind == ImageKind::Jpeg ? 65535u : 0x7fffffffu) << round;
        ASSERT_LE(header.height, header.kind == ImageKind::Jpeg ? 65535u : 0x7fffffffu) << round;
    }
    RecordProperty("Accepted", std::to_string(accepted));
}

// Segments are skipped, not read: a frame behind 13 MB of application data costs a few kilobytes of
// reading; behind more than 16 MiB it is not looked for at all.
TEST(ImageHeader, SkipsLargeSegmentsAndLooksOnlyAsFarAsItsReach) {
    const std::string big = Segment(0xE2, std::string(65533, 'x'));
    for (const size_t segments : {size_t(200), size_t(300)}) {
        std::string bytes = kSoi;
        for (size_t i = 0; i < segments; ++i) bytes += big;
        bytes += Frame(0xC0, 8, 16);
        MemoryStream in(bytes);
        ImageHeader header;
        const bool within = bytes.size() < (size_t(16) << 20);
        EXPECT_EQ(within, ReadImageHeader(in, header)) << bytes.size() << " bytes";
        EXPECT_LT(in.read, 4096 * 2 * segments) << "read, not skipped";
        if (within) {
            EXPECT_EQ(16u, header.width);
        }
    }
}

TEST(ImageHeader, AFileLargerThanTheLimitIsRefusedWhateverItsHeader) {
    MemoryStream small(PngHead(4, 4), kMaxImageFileBytes);
    MemoryStream large(PngHead(4, 4), kMaxImageFileBytes + 1);
    ImageHeader header;
    EXPECT_TRUE(ReadImageHeader(small, header));
    EXPECT_FALSE(ReadImageHeader(large, header));

    TempDir dir;  // the same through the file: a sparse file of 257 MiB
    const std::string path = dir.file("huge.png");
    testsupport::WriteFile(path, PngHead(4, 4));
    ASSERT_EQ(0, truncate(path.c_str(), off_t(kMaxImageFileBytes + 1)));
    EXPECT_FALSE(ReadImageHeader(kivm::FromUTF8ExW(path), header));
}

// Real files from two encoders: the header says the size that ffprobe and the framework's decoder find,
// whatever the file's name says it is.
TEST(ImageHeader, RealPicturesFromTwoEncoders) {
    TempDir dir;
    struct Made {
        std::string name;
        std::vector<std::string> encode;
        uint32_t width, height;
        ImageKind kind;
    };
    const Made made[] = {
        {"wide.png", {"-f", "lavfi", "-i", "testsrc=size=320x90", "-frames:v", "1"}, 320, 90, ImageKind::Png},
        {"gray.png", {"-f", "lavfi", "-i", "color=black:size=34x8", "-frames:v", "1", "-pix_fmt", "gray"}, 34, 8, ImageKind::Png},
        {"photo.jpg", {"-f", "lavfi", "-i", "testsrc=size=600x400", "-frames:v", "1"}, 600, 400, ImageKind::Jpeg},
        {"named-png-but.jpg", {"-f", "lavfi", "-i", "testsrc=size=17x5", "-frames:v", "1", "-f", "image2", "-c:v", "png"}, 17, 5,
         ImageKind::Png},
    };
    for (const Made& m : made) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), m.encode.begin(), m.encode.end());
        argv.push_back(dir.file(m.name));
        ASSERT_EQ(0, mediatest::Run(argv).exitCode) << m.name;
        ImageHeader header;
        ASSERT_TRUE(ReadImageHeader(kivm::FromUTF8ExW(dir.file(m.name)), header)) << m.name;
        EXPECT_EQ(m.kind, header.kind) << m.name;
        EXPECT_EQ(m.width, header.width) << m.name;
        EXPECT_EQ(m.height, header.height) << m.name;
        wxImage decoded(wxString::FromUTF8(dir.file(m.name).c_str()), wxBITMAP_TYPE_ANY);
        ASSERT_TRUE(decoded.IsOk()) << m.name;
        EXPECT_EQ(int(header.width), decoded.GetWidth()) << m.name;
        EXPECT_EQ(int(header.height), decoded.GetHeight()) << m.name;
    }
    // A progressive JPEG with a comment in front of its frame, from a third encoder.
    const std::string progressive = dir.file("progressive.jpg");
    ASSERT_EQ(0, mediatest::Run({"convert", "-size", "300x200", "xc:red", "-interlace", "Plane", "-set",
                                 "comment", "made for the test", progressive})
                     .exitCode);
    ImageHeader header;
    ASSERT_TRUE(ReadImageHeader(kivm::FromUTF8ExW(progressive), header));
    EXPECT_EQ(300u, header.width);
    EXPECT_EQ(200u, header.height);
    EXPECT_NE(std::string::npos, testsupport::ReadFile(progressive).find("\xFF\xC2")) << "not progressive";
}

}  // namespace
