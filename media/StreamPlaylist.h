// A stream session's playlist: entries of SegmentSeconds over the whole video, the last one as long as
// the video's rest, each naming its segment file. It is a few numbers and the address prefix, copied out
// of the session, so a playlist of any length is written as it is sent: never held whole, and without
// the session or the stream registry held meanwhile.
#pragma once

#include <cstdint>
#include <string>

class IByteSink;

class StreamPlaylist {
public:
    StreamPlaylist() = default;
    // urlBase is the narrow (UTF-8) prefix of the segment addresses, ending in "/".
    StreamPlaylist(std::string urlBase, uint32_t segmentCount, uint32_t lastSegmentSeconds);

    // The length of the text for sessionId, worked out without making it.
    uint64_t Size(uint64_t sessionId) const;
    // Writes the text for sessionId in pieces of a few tens of kilobytes at most.
    void Write(IByteSink& out, uint64_t sessionId) const;
    // The whole text at once: for playlists known to be short.
    std::string Text(uint64_t sessionId) const;

private:
    std::string EntryHead(uint32_t index) const;
    std::string Query(uint64_t sessionId) const;

    std::string urlBase_;
    uint32_t segmentCount_ = 0;
    uint32_t lastSegmentSeconds_ = 0;
};
