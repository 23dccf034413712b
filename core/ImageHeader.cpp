#include "core/ImageHeader.h"

#include <algorithm>
#include <exception>

#include <boost/shared_ptr.hpp>

#include "kivlib/KivFileStream.h"

namespace {

// How far into a JPEG its frame header is looked for: past all that cameras and editors put before it
// (EXIF with its preview, ICC profiles, XMP), and not through a whole file of empty segments.
const uint64_t kJpegHeaderReach = uint64_t(16) << 20;
// Both sides of a PNG are at most 2^31 - 1.
const uint32_t kPngSideMax = 0x7fffffffu;

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The stream's bytes in order, from a small buffer, up to a reach; a long skip seeks.
class ByteReader {
public:
    ByteReader(IBlockingStream& in, uint64_t reach) : in_(in), reach_(reach) {}

    bool Byte(uint8_t& byte) {
        if (next_ == filled_ && !Fill()) return false;
        byte = buffer_[next_++];
        ++position_;
        return true;
    }
    bool Bytes(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (!Byte(out[i])) return false;
        return true;
    }
    bool Skip(uint64_t count) {
        const uint64_t buffered = filled_ - next_;
        if (count <= buffered) {
            next_ += size_t(count);
            position_ += count;
            return true;
        }
        position_ += count;
        next_ = filled_ = 0;
        return position_ < reach_ && in_.Seek(position_);
    }

private:
    bool Fill() {
        if (position_ >= reach_) return false;
        const uint64_t wanted = std::min<uint64_t>(sizeof(buffer_), reach_ - position_);
        filled_ = in_.Read(buffer_, size_t(wanted));
        next_ = 0;
        return filled_ > 0;
    }

    IBlockingStream& in_;
    const uint64_t reach_;
    uint64_t position_ = 0;
    uint8_t buffer_[4096];
    size_t next_ = 0, filled_ = 0;
};

uint32_t BigEndian32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
uint32_t BigEndian16(const uint8_t* b) { return uint32_t(b[0]) << 8 | b[1]; }

// The signature, then the first chunk, which must be a whole IHDR: length 13, width, height.
bool ReadPngHeader(ByteReader& in, ImageHeader& header) {
    uint8_t head[16];
    if (!in.Bytes(head, sizeof(head))) return false;
    if (BigEndian32(head + 8) != 13 || std::string(reinterpret_cast<const char*>(head + 12), 4) != "IHDR") return false;
    uint8_t size[8];
    if (!in.Bytes(size, sizeof(size))) return false;
    const uint32_t width = BigEndian32(size), height = BigEndian32(size + 4);
    if (width == 0 || height == 0 || width > kPngSideMax || height > kPngSideMax) return false;
    header.kind = ImageKind::Png;
    header.width = width;
    header.height = height;
    return true;
}

// The next marker as the JPEG decoder finds it: bytes other than 0xFF are passed over, a run of 0xFF is
// one, and 0xFF 0x00 is data, not a marker.
bool NextJpegMarker(ByteReader& in, uint8_t& marker) {
    for (;;) {
        uint8_t byte = 0;
        do {
            if (!in.Byte(byte)) return false;
        } while (byte != 0xFF);
        do {
            if (!in.Byte(byte)) return false;
        } while (byte == 0xFF);
        if (byte != 0) {
            marker = byte;
            return true;
        }
    }
}

bool IsRestartOrTem(uint8_t marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

// Segments the decoder reads or skips by their length before the frame header: DHT, DAC, DQT, DNL,
// DRI, APP0 to APP15 and COM.
bool IsSkippedSegment(uint8_t marker) {
    return marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDC || marker == 0xDD ||
           (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

// The frame headers the decoder can decode: baseline, extended, progressive, and the last two with
// arithmetic coding. It refuses the others (lossless, hierarchical), and so does this reader.
bool IsDecodableFrame(uint8_t marker) {
    return marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
}

// After SOI: segments up to the first frame header, whose height and width it gives.
bool ReadJpegHeader(ByteReader& in, ImageHeader& header) {
    uint8_t soi[2];
    if (!in.Bytes(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return false;
    for (;;) {
        uint8_t marker = 0;
        if (!NextJpegMarker(in, marker)) return false;
        if (IsRestartOrTem(marker)) continue;
        uint8_t lengthBytes[2];
        if (!(IsDecodableFrame(marker) || IsSkippedSegment(marker)) || !in.Bytes(lengthBytes, 2)) return false;
        const uint32_t length = BigEndian16(lengthBytes);
        if (length < 2) return false;
        if (IsSkippedSegment(marker)) {
            if (!in.Skip(length - 2)) return false;
            continue;
        }
        // Precision, height, width, component count, then three bytes per component.
        uint8_t frame[6];
        if (length < 8 || !in.Bytes(frame, sizeof(frame))) return false;
        const uint32_t height = BigEndian16(frame + 1), width = BigEndian16(frame + 3), components = frame[5];
        if (height == 0 || width == 0 || components == 0 || length != 8 + 3 * components) return false;
        header.kind = ImageKind::Jpeg;
        header.width = width;
        header.height = height;
        return true;
    }
}

}  // namespace

bool ReadImageHeader(IBlockingStream& in, ImageHeader& header) {
    try {
        const uint64_t size = in.GetSize();
        if (size == 0 || size > kMaxImageFileBytes || !in.Seek(0)) return false;
        uint8_t start[8];
        ByteReader probe(in, sizeof(start));
        if (!probe.Bytes(start, sizeof(start)) || !in.Seek(0)) return false;
        if (std::equal(start, start + 8, kPngSignature)) {
            ByteReader reader(in, size);
            return ReadPngHeader(reader, header);
        }
        if (start[0] == 0xFF && start[1] == 0xD8) {
            ByteReader reader(in, std::min(size, kJpegHeaderReach));
            return ReadJpegHeader(reader, header);
        }
        return false;
    } catch (const std::exception&) {  // a read error
        return false;
    }
}

bool ReadImageHeader(const std::wstring& path, ImageHeader& header) {
    boost::shared_ptr<IBlockingStream> in = KivFileStream::GetInstance(path, OPEN_READ);
    return in && ReadImageHeader(*in, header);
}
