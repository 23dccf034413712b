#include "media/Thumbnail.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/ImageHeader.h"
#include "core/ImageThreads.h"
#include "core/Log.h"
#include "core/Util.h"
#include "kivlib/KivProcess.h"
#include "kivlib/kiv_fs.h"
#include "kivlib/kiv_text.h"
#include "media/IMetadata.h"
#include "media/MediaRunSlot.h"
#include "media/TranscodeParams.h"

namespace {

// The run slots measure memory in the pixels of the server's decoded pictures, 4 bytes each (RGB and
// an alpha channel): all the slots together stand for kMaxImagePixels of them, 256 MiB.
const double kPictureBytesPerPixel = 4;

// How many decoded frames a grab holds at its peak. ffmpeg decodes the whole frame before it scales it
// (the scaler reads the decoder's frame, no copy of it), and a codec that predicts from other frames
// keeps those as well. Measured with the grab's own arguments under /usr/bin/time -v, as the growth
// from a 1920x1080 to a 3840x2160 clip of moving pictures (so ffmpeg's own 58 MiB drop out), in bytes
// a video pixel: H.264 (x264 medium) 11.4 and with 5 references 13.4, HEVC 15.0, AV1 11.7, VP9 5.2,
// all 8-bit 4:2:0 (1.5 bytes a pixel), so 3.5 to 10 frames; 10-bit 4:2:0 HEVC 24.2 and 8-bit 4:4:4
// or 10-bit H.264 18 to 19 (3 bytes a pixel), 6 to 8 frames; MJPEG, PNG and FFV1 in Matroska 1 to 2
// frames (1.3, 2.9 and 12 bytes a pixel for 4:2:0, RGB and 16-bit 4:4:4). Ten frames cover every one,
// and keep a 1920x1080 8-bit video at one slot of eight (7.6 Mi of the 8 Mi pixels a slot stands for).
const double kGrabFramesHeld = 10;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
bool Starts(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }
bool Ends(const std::string& text, const char* suffix) {
    const size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The pixel format's name: the first name after the codec's part of the description, which holds no
// ", " (ffmpeg prints a codec tag's unprintable characters as numbers).
std::string PixelFormatName(const std::string& description) {
    const size_t comma = description.find(", ");
    if (comma == std::string::npos) return "";
    const auto inName = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    size_t end = comma + 2;
    while (end < description.size() && inName(description[end])) ++end;
    return description.substr(comma + 2, end - comma - 2);
}

// Samples a pixel in ffmpeg's pixel format names: chroma at 4:2:0 adds half a sample, at 4:2:2 and
// 4:4:0 one, at 4:4:4 and in RGB two; a separate alpha plane one more. Other packed layouts (rgba,
// bgr0, x2rgb10, xyz) count as four.
double SamplesPerPixel(const std::string& format) {
    if (Starts(format, "gray") || Starts(format, "mono") || Starts(format, "pal8")) return 1;
    if (Starts(format, "ya")) return 2;
    double samples = 4;
    if (Starts(format, "p01") || Starts(format, "nv12") || Starts(format, "nv21"))
        samples = 1.5;
    else if (Starts(format, "p21") || Starts(format, "y21") || Starts(format, "nv16") || Starts(format, "nv20"))
        samples = 2;
    else if (Starts(format, "p41") || Starts(format, "nv24") || Starts(format, "nv42"))
        samples = 3;
    else if (Has(format, "420") || Has(format, "410") || Has(format, "411"))
        samples = 1.5;
    else if (Has(format, "422") || Has(format, "440"))
        samples = 2;
    else if (Has(format, "444") || Starts(format, "gbr") || Has(format, "rgb24") || Has(format, "bgr24") ||
             Has(format, "rgb48") || Has(format, "bgr48"))
        samples = 3;
    if (Starts(format, "yuva") || Starts(format, "gbrap")) samples += 1;
    return samples;
}

// Said when a grab was given up (MediaRunSlot::GivenUpText).
const wchar_t kStoppedText[] = L"Media run given up: the server stops or the request was abandoned";

// Written once at start-up and read by every connection thread afterwards.
std::atomic<ImageResizeCallback> g_resizeCallback{nullptr};
std::atomic<ImageSizeCallback> g_sizeCallback{nullptr};

// Removes the grab's intermediate picture however CreateJPEG ends, exceptions of any type included.
class IntermediateImage {
public:
    IntermediateImage(const std::wstring& path, bool owned) : path_(path), owned_(owned) {}
    ~IntermediateImage() {
        if (!owned_) return;
        if (!kiv_delete(path_) && kiv_file_exists(path_))
            KIV_LOG("Unable to delete intermediate image: " + kivm::str_conv(path_));
    }
    IntermediateImage(const IntermediateImage&) = delete;
    IntermediateImage& operator=(const IntermediateImage&) = delete;

private:
    std::wstring path_;
    bool owned_;
};

}  // namespace

void SetImageResizeCallback(ImageResizeCallback callback) { g_resizeCallback = callback; }

void SetImageSizeCallback(ImageSizeCallback callback) { g_sizeCallback = callback; }

boost::shared_ptr<Thumbnail> Thumbnail::GetInstance(IMetadataFactory* metadata) {
    return boost::shared_ptr<Thumbnail>(new Thumbnail(metadata), KivDeleter::deleter());
}

std::vector<std::string> Thumbnail::GrabArguments(const std::wstring& imagePath, const std::wstring& videoPath,
                                                  uint32_t seconds, uint32_t width, uint32_t height) {
    // The seek stands before the input, so ffmpeg jumps to the nearest keyframe instead of decoding
    // everything before it. One decoding thread and one filter thread: a single frame gains nothing from
    // more (they only add delay), and the runs at once are limited to one per core. The frame is scaled
    // to its place in the box before it is written, so neither the file nor the server's decoding of it
    // is ever larger than the box. The first video stream is the one grabbed: its size and aspect are
    // the ones the probe gave, which the pixel limit, the run slots and the fit into the box go by
    // (ffmpeg on its own would pick a larger picture further on in the file). "-update 1" writes one
    // picture under the name as it is (the image muxer would expand "%d" in it), and "-y" overwrites a
    // file left by an earlier run. A frame larger than a picture may be, should the stream grow past the
    // size the probe gave, is not decoded at all.
    return {"-y", "-threads", "1", "-filter_threads", "1", "-max_pixels", std::to_string(kMaxImagePixels), "-ss",
            numstr::ToStr(seconds), "-i",
            FfmpegLocalFile(videoPath), "-map", "0:v:0", "-vf",
            "scale=" + std::to_string(width) + ":" + std::to_string(height),
            "-vcodec", "png", "-pix_fmt", "rgb24", "-frames:v", "1", "-update", "1", "-an", "-f", "image2",
            FfmpegLocalFile(imagePath)};
}

uint32_t Thumbnail::PictureSlots(uint64_t pixels) {
    const uint64_t limit = MediaRunSlot::Limit();
    const uint64_t slots = (pixels * limit + kMaxImagePixels - 1) / kMaxImagePixels;
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(slots, 1), limit));
}

uint32_t Thumbnail::GrabSlots(uint64_t videoPixels, double pixelBytes, uint64_t boxPixels) {
    const double frames = double(videoPixels) * pixelBytes * kGrabFramesHeld / kPictureBytesPerPixel;
    const double pixels = frames + 3.0 * double(boxPixels);
    return PictureSlots(pixels >= double(kMaxImagePixels) ? kMaxImagePixels : uint64_t(std::ceil(pixels)));
}

double Thumbnail::DecodedPixelBytes(const std::string& codecDescription) {
    const std::string format = PixelFormatName(codecDescription);
    if (format.empty() || format == "none" || !(format[0] >= 'a' && format[0] <= 'z')) return 8;
    // Formats of more than 8 bits a sample say their byte order; floating-point ones their width.
    const double sampleBytes = Has(format, "f32") ? 4 : (Ends(format, "le") || Ends(format, "be")) ? 2 : 1;
    return SamplesPerPixel(format) * sampleBytes;
}

Thumbnail::GrabResult Thumbnail::Grab(KivProcess& process, const std::wstring& imagePath,
                                      const std::wstring& videoPath, uint32_t seconds, uint32_t width,
                                      uint32_t height) {
    process.Start("ffmpeg.exe", GrabArguments(imagePath, videoPath, seconds, width, height), true, false, true);
    int code = -1;
    const int state = MediaRunSlot::Wait(process, code, MediaRunSlot::TimeLimitMs());
    if (state == MediaRunSlot::WAIT_STOPPED || state == MediaRunSlot::WAIT_ABANDONED) {
        KIV_LOG(std::string("ffmpeg stopped creating thumbnail: ") + MediaRunSlot::GivenUpReason(state));
        lastError_ = kStoppedText;
        return GrabFailed;
    }
    if (state == KivProcess::WAIT_ENDED) {
        if (code != 0) {
            KIV_LOG("ffmpeg returned an error exit code: " + std::to_string(code));
            KIV_LOG(process.ReadStderr(true));
            return GrabFailed;
        }
        return kiv_file_exists(imagePath) ? GrabMade : GrabNoImage;
    }
    if (state == KivProcess::WAIT_RUNNING) {
        KIV_LOG("ffmpeg timed out creating thumbnail");
        process.Stop(false, 5000);
        return GrabFailed;
    }
    KIV_LOG("ffmpeg failed to launch");
    lastError_ = L"Launching ffmpeg failed";
    return GrabFailed;
}

bool Thumbnail::NotMade() {
    KIV_LOG("Thumbnail not made: the server stops or the request was abandoned");
    lastError_ = kStoppedText;
    return false;
}

bool Thumbnail::PlanGrab(const std::wstring& videoPath, uint32_t boxWidth, uint32_t boxHeight, GrabPlan& plan) {
    boost::shared_ptr<IMetadata> metadata;
    if (metadata_) metadata = metadata_->GetMetadata(videoPath);
    if (!metadata) {
        if (MediaRunSlot::GivenUp()) return NotMade();
        KIV_LOG("ffmpeg metadata parser failed, cannot resize image.");
        lastError_ = L"Metadata parse failed";
        return false;
    }
    const int32_t videoWidth = std::max(metadata->GetWidth(), 0), videoHeight = std::max(metadata->GetHeight(), 0);
    const uint64_t pixels = uint64_t(videoWidth) * uint64_t(videoHeight);
    if (pixels > kMaxImagePixels) {
        const std::string size = std::to_string(videoWidth) + " x " + std::to_string(videoHeight);
        KIV_LOG("Video not grabbed: its picture of " + size + " is larger than " + std::to_string(kMaxImagePixels) +
                " pixels");
        lastError_ = kivm::str_conv("Video picture too large: " + size + " pixels, at most " +
                                    std::to_string(kMaxImagePixels));
        return false;
    }
    int32_t darNumerator = 0, darDenominator = 0;
    metadata->GetDAR(darNumerator, darDenominator);
    if (darNumerator <= 0 || darDenominator <= 0) {
        // No usable aspect: the picture's own size; failing that, FitToBox fills the whole box.
        darNumerator = videoWidth;
        darDenominator = videoHeight;
    }
    FitToBox(plan.width, plan.height, plan.top, plan.left, boxWidth, boxHeight,
             darNumerator > 0 ? uint32_t(darNumerator) : 0, darDenominator > 0 ? uint32_t(darDenominator) : 0);
    // The first video stream is the one grabbed (see GrabArguments), and the one the facts describe.
    const std::vector<StreamInfo> tracks = metadata->GetVideoTracks();
    const double pixelBytes = DecodedPixelBytes(tracks.empty() ? std::string() : tracks.front().techDescr);
    plan.slots = GrabSlots(pixels, pixelBytes, uint64_t(boxWidth) * boxHeight);
    return true;
}

bool Thumbnail::CreateJPEG(const std::wstring& jpegPath, const std::wstring& videoPath, uint32_t boxWidth,
                           uint32_t boxHeight, uint32_t seconds) {
    const ImageResizeCallback resize = g_resizeCallback.load();
    const std::wstring imagePath = resize ? jpegPath + L".png" : jpegPath;
    kiv_delete(jpegPath);
    IntermediateImage intermediate(imagePath, resize != nullptr);

    // The facts are had before this request takes a slot: a probe takes one of its own, and requests
    // that hold slots must never wait for a probe that waits for one of theirs.
    GrabPlan plan;
    if (!PlanGrab(videoPath, boxWidth, boxHeight, plan)) return false;

    // The slots for the grab and then the frame on its canvas, by the video's size and the box's: one
    // for a small video, all of them for one near the pixel limit. Waiting for them does not count
    // toward the grab's own time limit.
    MediaRunSlot slot({}, plan.slots);
    if (!slot.Held()) return NotMade();
    boost::shared_ptr<KivProcess> process = KivProcess::GetInstance();
    if (!process) return false;
    GrabResult grabbed = Grab(*process, imagePath, videoPath, seconds, plan.width, plan.height);
    if (grabbed == GrabNoImage && seconds > 0) {
        // An offset at or past the end gives no picture: a video shorter than that shows its first frame.
        KIV_LOG("ffmpeg found no frame at " + std::to_string(seconds) + " s, grabbing the first frame instead");
        process = KivProcess::GetInstance();
        if (!process) return false;
        grabbed = Grab(*process, imagePath, videoPath, 0, plan.width, plan.height);
    }
    if (grabbed == GrabFailed) return false;
    if (grabbed == GrabNoImage) {
        KIV_LOG("ffmpeg says thumbnail was created, but the resulting file can't be opened");
        return false;
    }
    if (!resize) return true;  // the frame stands at the JPEG path as ffmpeg wrote it
    return Resize(resize, jpegPath, imagePath, plan.width, plan.height, boxWidth, boxHeight, plan.top, plan.left);
}

bool Thumbnail::Resize(ImageResizeCallback resize, const std::wstring& destination, const std::wstring& source,
                       uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, uint32_t top,
                       uint32_t left) {
    ImageWorkWatch watch([] { return MediaRunSlot::GivenUp(); });
    if (resize(destination, source, int32_t(width), int32_t(height), int32_t(boxWidth), int32_t(boxHeight),
               int32_t(top), int32_t(left)))
        return true;
    if (MediaRunSlot::GivenUp()) {
        KIV_LOG(std::string("Picture work stopped: ") +
                (MediaRunSlot::Stopped() ? "the server stops" : "its client has gone"));
        lastError_ = kStoppedText;
    } else {
        lastError_ = L"Resize operation failed";
    }
    return false;
}

bool Thumbnail::ResizeJPEG(const std::wstring& destination, const std::wstring& source, uint32_t boxWidth,
                           uint32_t boxHeight) {
    if (!kiv_file_exists(source)) {
        KIV_LOG("src jpg does not exist");
        return false;
    }
    const ImageResizeCallback resize = g_resizeCallback.load();
    if (!resize) return true;
    const ImageSizeCallback size = g_sizeCallback.load();
    int32_t sourceWidth = 0, sourceHeight = 0;
    if (!size || !size(source, sourceWidth, sourceHeight) || sourceWidth <= 0 || sourceHeight <= 0) {
        lastError_ = L"Image size fetch operation failed";
        return false;
    }
    // The size comes from the picture's header: one too large is refused before anything decodes it.
    const uint64_t pixels = uint64_t(sourceWidth) * uint64_t(sourceHeight);
    if (pixels > kMaxImagePixels) {
        const std::string text = std::to_string(sourceWidth) + " x " + std::to_string(sourceHeight);
        KIV_LOG("Picture not decoded: " + text + " is larger than " + std::to_string(kMaxImagePixels) + " pixels");
        lastError_ = kivm::str_conv("Picture too large: " + text + " pixels, at most " + std::to_string(kMaxImagePixels));
        return false;
    }
    uint32_t width = 0, height = 0, top = 0, left = 0;
    FitToBoxByRatio(width, height, top, left, boxWidth, boxHeight, double(sourceWidth) / double(sourceHeight));
    // The decoded picture, then the scaled one and the canvas, both at most the box.
    MediaRunSlot slot({}, PictureSlots(pixels + 2 * uint64_t(boxWidth) * boxHeight));
    if (!slot.Held()) return NotMade();
    return Resize(resize, destination, source, width, height, boxWidth, boxHeight, top, left);
}
