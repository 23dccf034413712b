// The size of a PNG or JPEG picture as its header states it, read without decoding a pixel, so a
// picture can be refused before a decoder allocates what its header asks for.
#pragma once

#include <cstdint>
#include <string>

class IBlockingStream;

// The most pixels (width x height) of a picture the server decodes, and of a video whose frame it grabs:
// 64 Mi, which keeps the photos of any camera (a 61 MP sensor makes 9504 x 6336) and 8K video (7680 x
// 4320); decoded, such a picture takes 192 MiB or more.
const uint64_t kMaxImagePixels = uint64_t(1) << 26;

// The largest picture file the server reads; a bigger one is refused whatever its header says.
const uint64_t kMaxImageFileBytes = uint64_t(256) << 20;

enum class ImageKind { Png, Jpeg };

struct ImageHeader {
    ImageKind kind = ImageKind::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t Pixels() const { return uint64_t(width) * height; }
};

// The kind and size of the picture in, read from its start: a PNG's first chunk, which must be IHDR; for
// a JPEG the marker segments up to its first frame header (SOF), each skipped by its length, within the
// file's first 16 MiB. False for anything else: another kind of file, a truncated or malformed header, a
// side of 0, a JPEG whose markers are out of order (a scan or the end before any frame), and any file
// larger than kMaxImageFileBytes. The markers are taken as the decoder takes them, so the size read
// here is the size it decodes. Leaves the stream's position anywhere.
bool ReadImageHeader(IBlockingStream& in, ImageHeader& header);
// The same for the regular file at path.
bool ReadImageHeader(const std::wstring& path, ImageHeader& header);
