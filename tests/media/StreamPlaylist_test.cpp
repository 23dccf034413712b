// The stream playlist written as it is sent: its announced length, its text, and the pieces it goes out in.
#include "media/StreamPlaylist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kivlib/ByteSink.h"
#include "support/TestSupport.h"

namespace {

// Counts what is written and keeps the first and the last bytes.
class Recorder final : public IByteSink {
public:
    void Write(const char* bytes, size_t length) override {
        ++writes;
        total += length;
        largest = std::max(largest, length);
        if (head.size() < 4096) head.append(bytes, std::min(length, 4096 - head.size()));
        tail.append(bytes, length);
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    size_t writes = 0;
    uint64_t total = 0;
    size_t largest = 0;
    std::string head, tail;
};

TEST(StreamPlaylist, TextOfAShortVideo) {
    const StreamPlaylist playlist("http://h:8683/video/stream/ab12/", 3, 2);
    const std::string base = "http://h:8683/video/stream/ab12/segment-";
    EXPECT_EQ(playlist.Text(0xABCDEF0123ull),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
              "#EXTINF:5, no desc\r\n" + base + "1.ts?SessionID=abcdef0123\r\n"
              "#EXTINF:5, no desc\r\n" + base + "2.ts?SessionID=abcdef0123\r\n"
              "#EXTINF:2, no desc\r\n" + base + "3.ts?SessionID=abcdef0123\r\n#EXT-X-ENDLIST\r\n");
    EXPECT_EQ(StreamPlaylist("u/", 0, 5).Text(1),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n#EXT-X-ENDLIST\r\n");
}

// The announced length is the text's, at every count of digits in the numbers and the session id.
TEST(StreamPlaylist, SizeIsTheLengthOfTheText) {
    for (uint32_t count : {0u, 1u, 2u, 9u, 10u, 11u, 99u, 100u, 101u, 999u, 1000u, 12345u}) {
        for (uint32_t last : {1u, 3u, 5u}) {
            for (uint64_t session : {uint64_t(0), uint64_t(0xF), uint64_t(0x10), ~uint64_t(0)}) {
                const StreamPlaylist playlist("http://[::1]:8683/video/stream/" + std::string(64, 'a') + "/", count, last);
                EXPECT_EQ(playlist.Size(session), playlist.Text(session).size())
                    << count << " entries, last " << last << ", session " << session;
            }
        }
    }
}

// The playlist of a video that claims 10^9 s has 200,000,000 entries: its length is known at once. A long
// playlist's text goes out in small pieces, never held whole.
TEST(StreamPlaylist, AVeryLongPlaylistIsWrittenInSmallPieces) {
    const StreamPlaylist huge("http://h/video/stream/" + std::string(64, 'f') + "/", 200000000, 5);
    const uint64_t size = huge.Size(0x1234);
    EXPECT_GT(size, uint64_t(200000000) * 100);

    // The 2,000,000 entries of 10^7 s written out: some 300 MB of text.
    const StreamPlaylist playlist("http://h/video/stream/" + std::string(64, 'f') + "/", 2000000, 3);
    const long before = testsupport::ResidentKiB();
    Recorder out;
    playlist.Write(out, 0x1234);
    const long grown = testsupport::ResidentKiB() - before;
    EXPECT_EQ(out.total, playlist.Size(0x1234));
    EXPECT_LE(out.largest, 64u * 1024);
    EXPECT_GT(out.writes, 1000u);
    if (testsupport::ResidentBoundApplies("the playlist writer's growth of resident memory below 16 MiB")) {
        EXPECT_LT(grown, 16 * 1024) << "KiB";
    }
    EXPECT_EQ(out.head.substr(0, 34), "#EXTM3U\r\n#EXT-X-TARGETDURATION:5\r\n");
    const std::string last = "#EXTINF:3, no desc\r\nhttp://h/video/stream/" + std::string(64, 'f') +
                              "/segment-2000000.ts?SessionID=1234\r\n#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(out.tail.substr(out.tail.size() - last.size()), last);
}

}  // namespace
