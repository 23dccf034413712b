/*
 * Builds the stream's playlist text: a head, one entry per segment naming its file with the
 * session's query, then the end tag. Size predicts the byte count from the same parts that Write
 * emits, so the two must change together. Write sends the text in pieces, and Text gathers those
 * pieces into one string.
 */
#include "media/StreamPlaylist.h"

#include <utility>

#include "kivlib/ByteSink.h"
#include "kivlib/kiv_text.h"
#include "media/IStreamManager.h"

namespace {

const char kTail[] = "#EXT-X-ENDLIST\r\n";
const char kInfo[] = "#EXTINF:";
const char kDescription[] = ", no desc\r\n";
const char kName[] = "segment-";
// Write flushes once a piece reaches this size; the entry is appended before the check, so a piece
// can exceed it by one entry.
const size_t kPieceBytes = 32 * 1024;

std::string Head() {
    return "#EXTM3U\r\n#EXT-X-TARGETDURATION:" + numstr::ToStr(SegmentSeconds) + "\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n";
}

uint64_t Digits(uint64_t n) {
    uint64_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The digits of all the numbers 1 to n written out.
uint64_t DigitsUpTo(uint64_t n) {
    uint64_t total = 0;
    // Each pass counts one band of equal-length numbers; for n = 105: 9×1 + 90×2 + 6×3 = 207
    // digits.
    for (uint64_t low = 1, digits = 1; low <= n; low *= 10, ++digits) {
        const uint64_t high = low * 10 - 1 < n ? low * 10 - 1 : n;
        total += (high - low + 1) * digits;
    }
    return total;
}

}  // namespace

StreamPlaylist::StreamPlaylist(std::string urlBase, uint32_t segmentCount, uint32_t lastSegmentSeconds)
    : urlBase_(std::move(urlBase)), segmentCount_(segmentCount), lastSegmentSeconds_(lastSegmentSeconds) {}

std::string StreamPlaylist::EntryHead(uint32_t index) const {
    const uint32_t seconds = index == segmentCount_ ? lastSegmentSeconds_ : SegmentSeconds;
    return kInfo + numstr::ToStr(seconds) + kDescription + urlBase_ + kName + numstr::ToStr(index);
}

std::string StreamPlaylist::Query(uint64_t sessionId) const {
    // The session id is written in hexadecimal, so Size takes this string's own length rather than
    // counting decimal digits.
    return ".ts?SessionID=" + numstr::ToStr(sessionId, 16) + "\r\n";
}

uint64_t StreamPlaylist::Size(uint64_t sessionId) const {
    uint64_t size = Head().size() + sizeof(kTail) - 1;
    if (segmentCount_ == 0) return size;
    const uint64_t fixed = sizeof(kInfo) - 1 + sizeof(kDescription) - 1 + urlBase_.size() + sizeof(kName) - 1 +
                           Query(sessionId).size();
    size += uint64_t(segmentCount_) * fixed + DigitsUpTo(segmentCount_);
    // Every entry but the last states SegmentSeconds; e.g. 3 segments with a 2 s tail add 1 + 1 +
    // 1 digits.
    size += uint64_t(segmentCount_ - 1) * Digits(SegmentSeconds) + Digits(lastSegmentSeconds_);
    return size;
}

void StreamPlaylist::Write(IByteSink& out, uint64_t sessionId) const {
    const std::string query = Query(sessionId);
    std::string piece = Head();
    piece.reserve(kPieceBytes + 1024);
    for (uint32_t i = 1; i <= segmentCount_; ++i) {
        piece += EntryHead(i);
        piece += query;
        if (piece.size() >= kPieceBytes) {
            out.Write(piece.data(), piece.size());
            piece.clear();
        }
    }
    // The end tag joins the final piece, so even zero segments give exactly one Write call.
    piece += kTail;
    out.Write(piece.data(), piece.size());
}

std::string StreamPlaylist::Text(uint64_t sessionId) const {
    class Collect final : public IByteSink {
    public:
        void Write(const char* bytes, size_t length) override { text.append(bytes, length); }
        std::string text;
    } collect;
    Write(collect, sessionId);
    return collect.text;
}
