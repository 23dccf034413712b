// The two image operations of the thumbnails (declared in Util.h): a picture's size from its header,
// and the scaling of a picture onto a canvas saved as a JPEG. A picture is decoded only once its header
// has shown a size within kMaxImagePixels, by the decoder of the kind its header names, on the image
// threads, and from its file as it is read (never a copy of the whole file in memory).
#include <cstring>
#include <exception>

#include <boost/shared_ptr.hpp>

#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/stream.h>

#include "core/ImageHeader.h"
#include "core/ImageThreads.h"
#include "core/Util.h"
#include "kivlib/KivFileStream.h"
#include "kivlib/kiv_fs.h"

namespace {

// A picture file for the framework's decoders. Once the work is cancelled every read ends the file, so
// a decoder that is still reading a large file stops early: the JPEG decoder ends the picture there,
// and the PNG decoder, which does not look at how much it got, finds zeros, which are no valid chunk
// and no valid compressed data. (What is decoded from what was read already still takes its time,
// bounded by kMaxImagePixels.)
class PictureInputStream : public wxInputStream {
public:
    PictureInputStream(IBlockingStream& in, const std::atomic<bool>& cancelled) : in_(in), cancelled_(cancelled) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override {
        size_t count = 0;
        if (!cancelled_) {
            try {
                count = in_.Read(buffer, size);
            } catch (const std::exception&) {
                m_lasterror = wxSTREAM_READ_ERROR;
            }
        }
        if (count == 0) {
            memset(buffer, 0, size);
            if (m_lasterror == wxSTREAM_NO_ERROR) m_lasterror = wxSTREAM_EOF;
        }
        position_ += count;
        return count;
    }
    wxFileOffset OnSysTell() const override { return position_; }

private:
    IBlockingStream& in_;
    const std::atomic<bool>& cancelled_;
    wxFileOffset position_ = 0;
};

// Decodes the picture whose header was read from in.
bool DecodePicture(IBlockingStream& in, const ImageHeader& header, const std::atomic<bool>& cancelled,
                   wxImage& image) {
    wxImageHandler* handler = wxImage::FindHandler(header.kind == ImageKind::Png ? wxBITMAP_TYPE_PNG : wxBITMAP_TYPE_JPEG);
    if (!handler || !in.Seek(0)) return false;
    PictureInputStream stream(in, cancelled);
    if (!handler->LoadFile(&image, stream, false) || !image.IsOk() || cancelled) return false;
    // The header reader takes the markers as the decoder does; this only guards against a difference.
    return uint32_t(image.GetWidth()) == header.width && uint32_t(image.GetHeight()) == header.height;
}

// Encodes in memory first, so a failed encoding leaves no file behind.
bool SaveJpegFile(const std::wstring& path, wxImage& image) {
    wxImageHandler* jpeg = wxImage::FindHandler(wxBITMAP_TYPE_JPEG);
    if (!jpeg) return false;
    wxMemoryOutputStream encoded;
    if (!jpeg->SaveFile(&image, encoded, false)) return false;
    std::string bytes(static_cast<size_t>(encoded.GetLength()), '\0');
    if (bytes.empty() || encoded.CopyTo(&bytes[0], bytes.size()) != bytes.size()) return false;
    boost::shared_ptr<IBlockingStream> out = KivFileStream::GetInstance(path, OPEN_CREATE);
    if (!out) return false;
    if (out->Write(bytes.data(), bytes.size())) return true;
    out.reset();
    kiv_delete(path);
    return false;
}

bool WithinPixelLimit(int32_t width, int32_t height) { return uint64_t(width) * uint64_t(height) <= kMaxImagePixels; }

}  // namespace

bool GetImageSize(const std::wstring& path, int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    ImageHeader header;
    if (!ReadImageHeader(path, header)) return false;
    // Both sides fit: a PNG's are at most 2^31 - 1, a JPEG's at most 65535.
    width = static_cast<int32_t>(header.width);
    height = static_cast<int32_t>(header.height);
    return true;
}

bool ResizeImage(const std::wstring& destination, const std::wstring& source, int32_t width, int32_t height,
                 int32_t boxWidth, int32_t boxHeight, int32_t top, int32_t left) {
    if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return false;
    if (!WithinPixelLimit(width, height) || !WithinPixelLimit(boxWidth, boxHeight)) return false;
    // The picture is decoded from the file whose header was read: one that is replaced meanwhile
    // cannot slip a larger picture past the limit.
    boost::shared_ptr<IBlockingStream> in = KivFileStream::GetInstance(source, OPEN_READ);
    ImageHeader header;
    if (!in || !ReadImageHeader(*in, header) || header.Pixels() > kMaxImagePixels) return false;
    return ImageThreads::Run([&](const std::atomic<bool>& cancelled) {
        wxImage image;
        if (!DecodePicture(*in, header, cancelled, image)) return false;
        image.Rescale(width, height, wxIMAGE_QUALITY_NORMAL);
        wxImage canvas(boxWidth, boxHeight, true);  // cleared to black
        canvas.Paste(image, left, top);
        return !cancelled && SaveJpegFile(destination, canvas);
    });
}
