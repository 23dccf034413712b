// Peers that never paired hold what the HTTP server lets them against the real server: bodies held
// half sent, and more connections than its cap. The bytes held share one budget, whose longest
// holders are cut while a paired device is served; the connections closed to make room are logged as
// counted summaries, not one line each.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/HttpTestClient.h"
#include "e2e/E2eServer.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using httptest::Connection;
using httptest::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kPairedId[] = "e2e-connection-flood-device";

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The soft open-file limit raised to what the test needs (at most the hard one); false when it cannot be.
bool RaiseOpenFiles(rlim_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur >= wanted) return true;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// True when the server has sent something on the connection or closed it; does not wait.
bool Answered(const Connection& connection) {
    pollfd p{connection.Fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The sum of the counts that the log's notices give for what ("closed to make room", "cut as").
size_t NoticedCount(const std::string& log, const std::string& what) {
    size_t total = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        const size_t noun = log.rfind(" connection", at);
        const size_t digits = log.rfind(' ', noun - 1) + 1;
        total += std::stoul(log.substr(digits, noun - digits));
    }
    return total;
}

// What the server has yet to read of what its clients sent: the receive queues of the connections it
// accepted on the port, and the connections it has not accepted yet (this namespace's sockets, as
// the kernel lists them).
struct Unread {
    size_t bytes = 0;
    size_t unaccepted = 0;
};

Unread UnreadAt(int port) {
    Unread unread;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* file = std::fopen(table, "r");
        if (!file) continue;
        char line[512];
        while (std::fgets(line, sizeof line, file)) {
            char local[64], remote[64];
            unsigned state = 0;
            unsigned long sendQueue = 0, receiveQueue = 0;
            if (std::sscanf(line, " %*u: %63s %63s %x %lx:%lx", local, remote, &state, &sendQueue, &receiveQueue) != 5)
                continue;
            const char* colon = std::strrchr(local, ':');
            if (!colon || std::strtol(colon + 1, nullptr, 16) != port) continue;
            if (state == 0x01) unread.bytes += receiveQueue;       // established: bytes not read yet
            if (state == 0x0A) unread.unaccepted += receiveQueue;  // listening: connections not accepted yet
        }
        std::fclose(file);
    }
    return unread;
}

size_t Lines(const std::string& log, const std::string& what) {
    size_t count = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
}

struct FloodServer {
    testsupport::TempDir home;
    testsupport::ServerProcess process{home.path()};
    int port = testsupport::FreePort();

    bool Start(unsigned long openFiles = 0) {
        std::filesystem::create_directories(home.path() + "/share");
        testsupport::WriteFile(home.path() + "/share/clip.mp4", "clip");
        e2etest::SeedState(home.path(), {{home.path() + "/share", "Movies"}}, kPairedId, port);
        if (openFiles > 0) process.SetOpenFileLimit(openFiles);
        return e2etest::StartServing(process, port);
    }

    // The paired device's announce and listing, each on a new connection: milliseconds, or -1 when
    // either was not served.
    long PairedRound() {
        const auto start = Clock::now();
        const std::string session = e2etest::PairedSession(port, kPairedId);
        if (session.empty()) return -1;
        Connection client(port);
        const Reply listing = client.Request(httptest::Get("/video/files/?SessionID=" + session), 10000);
        if (listing.status != 200 || listing.body.find("Movies") == std::string::npos) return -1;
        return Ms(Clock::now() - start);
    }

    void Stop() {
        process.Signal(SIGTERM);
        int status = -1;
        EXPECT_TRUE(process.WaitExit(30s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

}  // namespace

// 400 peers each announce a body of 64 KiB and send 30,000 bytes of it: more than the 8 MiB budget
// holds. The ones whose bytes have been coming in longest, the first to send, are cut; the others
// hold on; the paired device is served throughout.
TEST(ConnectionFloodE2e, HeldBodiesOfUnpairedPeersAreCutOldestFirstWhileAPairedDeviceIsServed) {
    REQUIRE_ISOLATED_NETWORK();
    if (!RaiseOpenFiles(1024)) GTEST_SKIP() << "needs 1024 descriptors here";
    FloodServer server;
    ASSERT_TRUE(server.Start()) << server.process.LogText();
    ASSERT_GE(server.PairedRound(), 0);
    const long idle = testsupport::ResidentKiB(server.process.Pid());

    const size_t kHolders = 400;
    const std::string held = "POST /video/announce/ HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" +
                             std::string(30000, 'x');
    std::vector<std::unique_ptr<Connection>> holders;
    std::vector<long> rounds;
    const auto begin = Clock::now();
    for (size_t i = 0; i < kHolders; ++i) {
        holders.emplace_back(new Connection(server.port));
        ASSERT_TRUE(holders.back()->Write(held)) << i;
        if (i % 100 == 99) rounds.push_back(server.PairedRound());
    }
    // A byte a second each, so that no body waits the 5 s after which the server gives up on it.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (auto& holder : holders) {
                if (!Answered(*holder)) holder->Write("x");
            }
            for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // The cuts are made as the server reads what the holders sent, at its own pace: they are all made
    // once it has accepted every holder and read every body's bytes (all but the trickle's last byte
    // each). Every cut is answered at once and counted in the notices, which come within 5 s.
    size_t cut = 0;
    for (;;) {
        const Unread unread = UnreadAt(server.port);
        const bool allRead = unread.unaccepted == 0 && unread.bytes <= kHolders;
        cut = static_cast<size_t>(std::count_if(holders.begin(), holders.end(), [](auto& h) { return Answered(*h); }));
        const size_t noticed = NoticedCount(server.process.LogText(), "cut as the request bytes held reached their budget");
        if ((allRead && cut > 0 && noticed == cut) || Clock::now() - begin > 60s) break;
        rounds.push_back(server.PairedRound());
        std::this_thread::sleep_for(200ms);
    }
    const long peak = testsupport::ResidentKiB(server.process.Pid());
    trickling = false;
    trickle.join();
    std::vector<size_t> cutIndices;
    for (size_t i = 0; i < kHolders; ++i) {
        if (Answered(*holders[i])) cutIndices.push_back(i);
    }
    printf("%zu of %zu holders cut (first %zu, last %zu) in %ld ms; resident +%ld KiB; paired rounds (ms):", cut,
           kHolders, cutIndices.empty() ? 0 : cutIndices.front(), cutIndices.empty() ? 0 : cutIndices.back(),
           Ms(Clock::now() - begin), peak - idle);
    for (long round : rounds) printf(" %ld", round);
    printf("\n");

    // Each holds about 28 KB of the budget: 299 fit in 8 MiB, so about 101 go.
    EXPECT_GE(cut, 95u);
    EXPECT_LE(cut, 140u);
    // The server counts a holder's time from when its thread first read its bytes, which on a loaded
    // machine may come a few places out of the order they were sent in: the cut ones are the early ones,
    // near enough, and none of the late ones.
    const size_t earlyCut = static_cast<size_t>(std::count_if(cutIndices.begin(), cutIndices.end(), [](size_t i) { return i < 120; }));
    EXPECT_GE(earlyCut, 85u) << "of the first 120 holders";
    for (size_t i = kHolders - 200; i < kHolders; ++i) EXPECT_FALSE(Answered(*holders[i])) << "a late holder is cut: " << i;
    // A cut is closed without an answer, and logged only in the count.
    ASSERT_FALSE(cutIndices.empty());
    Connection& firstCut = *holders[cutIndices.front()];
    EXPECT_FALSE(firstCut.ReadReply(2000).ok);
    EXPECT_TRUE(firstCut.ClosedWithin(2000));
    EXPECT_EQ(std::string::npos, server.process.LogText().find("Error reading POST data"));
    if (testsupport::ResidentBoundApplies("the held bodies' growth of the server's resident memory below 64 MiB")) {
        EXPECT_LT(peak - idle, 64 * 1024);
    }
    // Served every time, within the client's patience even at load 30 (about 10 ms on a quiet machine).
    for (long round : rounds) {
        EXPECT_GE(round, 0);
        EXPECT_LT(round, 5000);
    }
    holders.clear();
    server.Stop();
}

// With its cap at 100 connections (the open-file limit it starts with), 600 idle peers make the server
// close 500 to make room. The log counts them in a few lines, with their number, instead of a line each.
TEST(ConnectionFloodE2e, ConnectionsClosedToMakeRoomAreLoggedAsCountedSummaries) {
    REQUIRE_ISOLATED_NETWORK();
    if (!RaiseOpenFiles(1024)) GTEST_SKIP() << "needs 1024 descriptors here";
    FloodServer server;
    const size_t kCap = 100;
    ASSERT_TRUE(server.Start(64 + 2 * kCap)) << server.process.LogText();
    const size_t logBefore = server.process.LogText().size();

    const size_t kPeers = 600;
    std::vector<std::unique_ptr<Connection>> peers;
    const auto begin = Clock::now();
    for (size_t i = 0; i < kPeers; ++i) {
        peers.emplace_back(new Connection(server.port));
        ASSERT_TRUE(peers.back()->Connected()) << i;
    }
    const long sent = Ms(Clock::now() - begin);
    size_t closed = 0;
    std::string log;
    for (;;) {
        closed = static_cast<size_t>(std::count_if(peers.begin(), peers.end(), [](auto& p) { return Answered(*p); }));
        log = server.process.LogText().substr(logBefore);
        if ((closed >= kPeers - kCap && NoticedCount(log, "closed to make room") >= closed) || Clock::now() - begin > 30s)
            break;
        std::this_thread::sleep_for(100ms);
    }
    const long took = Ms(Clock::now() - begin);
    const size_t lines = Lines(log, "closed to make room");
    printf("%zu of %zu closed; %zu notice lines in %ld ms (connections made in %ld ms), log +%zu bytes\n", closed,
           kPeers, lines, took, sent, log.size());

    EXPECT_EQ(kPeers - kCap, closed);
    // Each one closed is counted; so may be the start-up's probe connections, when their threads had not
    // seen their clients' close yet.
    const size_t noticed = NoticedCount(log, "closed to make room at the cap of 100");
    EXPECT_GE(noticed, closed);
    EXPECT_LE(noticed, closed + 3);
    EXPECT_EQ(std::string::npos, log.find("Connection closed to make room for a new one"));
    EXPECT_EQ(std::string::npos, log.find("ReadRequest got an error"));
    // The first at once, then at most one every 5 s.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(2 + took / 5000));
    // Those left (the newest, but for ones made within the same millisecond) are still served, and so is
    // the paired device.
    size_t served = 0;
    for (size_t i = kPeers / 2; i < kPeers; ++i) {
        if (Answered(*peers[i])) continue;
        const Reply reply = peers[i]->Request("HEAD /any HTTP/1.1\r\nHost: h\r\n\r\n", 10000);
        EXPECT_EQ(200, reply.status) << i;
        if (++served == 5) break;
    }
    EXPECT_EQ(5u, served);
    EXPECT_GE(server.PairedRound(), 0);
    peers.clear();
    server.Stop();
}
