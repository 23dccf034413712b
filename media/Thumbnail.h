// Thumbnails: one frame of a video, or an existing picture, fitted into a box and laid on a canvas of
// exactly the box's size as a JPEG. The image work is done by two callbacks that the application
// installs at start-up (the media pipeline does not depend on the UI framework).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/KivDeleter.h"

class IMetadataFactory;
class KivProcess;

// Loads source, scales it to width x height, lays it at (left, top) on a black boxWidth x boxHeight
// canvas and saves that as a JPEG at destination; true on success.
typedef bool (*ImageResizeCallback)(const std::wstring& destination, const std::wstring& source, int32_t width,
                                    int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t top, int32_t left);
// The picture's width and height; true when it could be read.
typedef bool (*ImageSizeCallback)(const std::wstring& path, int32_t& width, int32_t& height);

// Installed once, before the HTTP interface starts; a null pointer removes the callback.
void SetImageResizeCallback(ImageResizeCallback callback);
void SetImageSizeCallback(ImageSizeCallback callback);

class Thumbnail final : public KivDeleter {
public:
    static boost::shared_ptr<Thumbnail> GetInstance(IMetadataFactory* metadata);

    // Grabs the frame at seconds (at 0 s when the video is shorter), scaled by ffmpeg to fit the box,
    // and lays it on the box's canvas as a JPEG. The video's facts come first (from the metadata cache
    // or a probe): a video of more than kMaxImagePixels is refused without a grab. True when the JPEG
    // was written.
    bool CreateJPEG(const std::wstring& jpegPath, const std::wstring& videoPath, uint32_t boxWidth, uint32_t boxHeight,
                    uint32_t seconds);
    // Fits an existing picture into the box; true when the destination was written (or there is no
    // resize callback, in which case nothing is done). A picture whose header states more than
    // kMaxImagePixels is refused without being decoded.
    bool ResizeJPEG(const std::wstring& destination, const std::wstring& source, uint32_t boxWidth, uint32_t boxHeight);
    std::wstring GetLastError() const { return lastError_; }

    void Destroy() override { delete this; }

    // The grab's ffmpeg arguments (after the program name): the frame at seconds, scaled to width x height.
    static std::vector<std::string> GrabArguments(const std::wstring& imagePath, const std::wstring& videoPath,
                                                  uint32_t seconds, uint32_t width, uint32_t height);
    // How many run slots picture work on this many pixels (decoded, scaled and canvas together) takes:
    // all the slots together stand for kMaxImagePixels, so the largest picture takes every one.
    static uint32_t PictureSlots(uint64_t pixels);
    // How many run slots a grab takes: the frames ffmpeg's decoder holds of a video of videoPixels, at
    // pixelBytes a decoded pixel, and the box's pixels (the scaled frame, its decoding in the server and
    // the canvas). A small video takes one; one near the pixel limit takes them all and runs alone.
    static uint32_t GrabSlots(uint64_t videoPixels, double pixelBytes, uint64_t boxPixels);
    // The bytes one decoded pixel takes in the pixel format that ffmpeg names in a video stream's codec
    // description ("h264 (High) (avc1 / 0x31637661), yuv420p10le(tv, progressive), 3840x2160 ..."): 1.5
    // for 8-bit 4:2:0, 3 for 10-bit 4:2:0 or 8-bit 4:4:4, and so on. A description without a format
    // counts as the largest pixel, 16 bits a sample with alpha (8 bytes).
    static double DecodedPixelBytes(const std::string& codecDescription);

private:
    explicit Thumbnail(IMetadataFactory* metadata) : metadata_(metadata) {}
    ~Thumbnail() = default;

    // A grab as the video's facts lay it out: the frame's size and place on the box's canvas, and the
    // run slots the grab takes.
    struct GrabPlan {
        uint32_t width = 0, height = 0, top = 0, left = 0;
        uint32_t slots = 1;
    };
    // The grab's plan from the video's facts; false (the last error set) when there are none, or when
    // the video's picture is too large to grab.
    bool PlanGrab(const std::wstring& videoPath, uint32_t boxWidth, uint32_t boxHeight, GrabPlan& plan);
    enum GrabResult { GrabMade, GrabNoImage, GrabFailed };
    GrabResult Grab(KivProcess& process, const std::wstring& imagePath, const std::wstring& videoPath,
                    uint32_t seconds, uint32_t width, uint32_t height);
    // The resize callback, given up with the request.
    bool Resize(ImageResizeCallback resize, const std::wstring& destination, const std::wstring& source,
                uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, uint32_t top, uint32_t left);
    // Says that a wait for a run slot was given up.
    bool NotMade();

    std::wstring lastError_;
    IMetadataFactory* metadata_;
};
