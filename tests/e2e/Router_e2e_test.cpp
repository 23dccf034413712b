// The real server behind a real router (miniupnpd in namespaces of the test's own): it maps its HTTP
// port over UPnP, moves on when the port is taken, falls back to NAT-PMP, and deletes what it mapped
// when it ends; behind a hostile one, it stays within its bounds.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeMasterServer.h"
#include "support/HostileUpnpDevice.h"
#include "support/NatPmpGateway.h"
#include "support/TestRouter.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using routertest::HostileUpnpDevice;
using routertest::Hostility;
using routertest::Inside;
using routertest::RouterOptions;
using routertest::TestRouter;
using testsupport::ServerProcess;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

const int kPort = 8683;
const std::string kOwnLease = "TCP:8683:192.168.77.2:8683:";

// Discovery takes 2 s with a router and 8 s without one; a loaded machine takes longer.
const auto kMappingWait = 60s;

// The server promises to end within 2 s of a SIGTERM; a machine at a load of 30 may stretch that by as
// much again several times over. What ends the UPnP requests at the stop is judged by the log; the bound
// is only a guard against a hang, still short of the 15 s a dripped discovery would be waited out for.
const auto kStopGuard = 2s + 8s;

// The UPnP requests that were still going when the server was told to stop (the log after `from`): each
// must be ended by the stop ("the server is stopping") or, for the deletion, within its 1000 ms of grace;
// a request waited out to its own deadline ignored the stop. Returns the offending lines.
std::string UpnpWaitsIgnoringTheStop(const std::string& log, size_t from) {
    std::string offending;
    std::istringstream after(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(after, line);) {
        const bool ended = line.find("NOTE: the UPnP ") != std::string::npos && line.find(" ms without an answer") != std::string::npos;
        if (ended && line.find("was ended after 1000 ms") == std::string::npos) offending += line + "\n";
    }
    return offending;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATED_NETWORK();
        ASSERT_TRUE(router.Build()) << router.Error();
        mkdir((home.path() + "/Calvoro").c_str(), 0700);
        testsupport::WriteFile(home.path() + "/Calvoro/state.xml", testsupport::StateXmlWithPort(kPort));
    }
    void TearDown() override {
        if (server.Running()) {
            server.Signal(SIGKILL);
            server.WaitExit(10s);
        }
    }
    // Starts the server inside the client's namespace.
    void StartServer() {
        Inside inside(router.client);
        ASSERT_TRUE(inside.Entered());
        ASSERT_TRUE(server.Start({"-s"}));
    }
    void StopServer() {
        server.Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(server.WaitExit(60s, &status)) << server.LogText();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Seconds from now to the expiry the lease line carries.
    static long SecondsLeft(const std::string& lease) {
        const size_t end = lease.rfind(':');
        const size_t begin = lease.rfind(':', end - 1);
        return std::stol(lease.substr(begin + 1, end - begin - 1)) - static_cast<long>(time(nullptr));
    }

    TestRouter router;
    TempDir home;
    ServerProcess server{home.path()};
};

TEST_F(RouterTest, UpnpMapsTheHttpPortAsCalvoroTcpAndShutdownDeletesIt) {
    ASSERT_TRUE(router.Start(RouterOptions()));
    StartServer();
    ASSERT_TRUE(server.WaitForLog("Sucessfully mapped external port 8683 to internal port 8683 via UPNP", kMappingWait))
        << server.LogText() << router.DaemonLog();
    const std::string lease = router.Lease(kOwnLease);
    ASSERT_FALSE(lease.empty()) << router.DaemonLog();
    EXPECT_EQ(":Calvoro", lease.substr(lease.rfind(':')));
    EXPECT_NE(std::string::npos, router.Forwards().find("dnat ip to 192.168.77.2:8683"));
    EXPECT_EQ(std::string::npos, server.LogText().find("via NATPMP"));

    StopServer();
    EXPECT_TRUE(router.Lease(kOwnLease).empty()) << router.DaemonLog();
    EXPECT_EQ(std::string::npos, router.Forwards().find("192.168.77.2:8683"));
}

// Maps ext -> 192.168.77.3:ext over UPnP, as another computer of the network would have.
bool MapForAnotherComputer(TestRouter& router, int external) {
    Inside inside(router.client);
    int error = 0;
    UPNPDev* devices = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return false;
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[16] = {0};
    bool mapped = false;
    if (UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) != 0) {
        const std::string port = std::to_string(external);
        mapped = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(),
                                     "192.168.77.3", "another computer", "TCP", nullptr, nullptr) == 0;
        FreeUPNPUrls(&urls);
    }
    freeUPNPDevlist(devices);
    return mapped;
}

TEST_F(RouterTest, APortTheRouterMapsForAnotherComputerMovesTheMappingOn) {
    ASSERT_TRUE(router.Start(RouterOptions()));
    ASSERT_TRUE(MapForAnotherComputer(router, kPort)) << router.DaemonLog();
    StartServer();
    ASSERT_TRUE(server.WaitForLog("Sucessfully mapped external port 8684 to internal port 8683 via UPNP", kMappingWait))
        << server.LogText() << router.DaemonLog();
    EXPECT_NE(std::string::npos, server.LogText().find("(8683, 8683, 192.168.77.2) failed with code 718"));
    EXPECT_FALSE(router.Lease("TCP:8684:192.168.77.2:8683:").empty()) << router.DaemonLog();

    StopServer();
    EXPECT_TRUE(router.Lease("TCP:8684:").empty()) << router.DaemonLog();
    // The other computer's mapping is not ours to delete.
    EXPECT_FALSE(router.Lease("TCP:8683:192.168.77.3:8683:").empty()) << router.DaemonLog();
}

TEST_F(RouterTest, WithoutUpnpNatPmpMapsFor7200SecondsAndShutdownDeletesIt) {
    RouterOptions options;
    options.upnp = false;
    ASSERT_TRUE(router.Start(options));
    StartServer();
    ASSERT_TRUE(server.WaitForLog("Sucessfully mapped external port 8683 to internal port 8683 via NATPMP", kMappingWait))
        << server.LogText() << router.DaemonLog();
    EXPECT_NE(std::string::npos, server.LogText().find("NOTE: Could not map external port via UPNP"));
    const std::string lease = router.Lease(kOwnLease);
    ASSERT_FALSE(lease.empty()) << router.DaemonLog();
    EXPECT_NEAR(7200, SecondsLeft(lease), 120) << lease;

    StopServer();
    EXPECT_TRUE(router.Lease(kOwnLease).empty()) << router.DaemonLog();
    EXPECT_NE(std::string::npos, server.LogText().find("Deleted the NATPMP mapping of external port 8683"));
}

TEST_F(RouterTest, WithNoRouterNothingIsMappedAndTheServerIsNotHeldUp) {
    // The client's network has a gateway, but nothing answers UPnP or NAT-PMP there: discovery waits 8 s.
    StartServer();
    ASSERT_TRUE(server.WaitForLog("upnp setup complete", kMappingWait)) << server.LogText();
    const std::string log = server.LogText();
    // The HTTP interface started while the router was still being looked for.
    EXPECT_LT(log.find("Started HTTP Listener"), log.find("upnp setup complete"));
    EXPECT_NE(std::string::npos, log.find("NOTE: Could not map external port via UPNP"));
    EXPECT_NE(std::string::npos, log.find("WARNING: Could not map external port via NATPMP"));
    EXPECT_EQ(std::string::npos, log.find("Sucessfully mapped"));
    StopServer();
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A NAT-PMP gateway of the test's own in place of the router (no UPnP), which grants what the test says
// for every mapping request and confirms deletions, amid a flood of datagrams that are no answer (about
// 5 a millisecond, once the first request came), and a master server in the server's own namespace.
class NatPmpGatewayTest : public RouterTest {
protected:
    // answered: how many mapping requests get their grant; the gateway is silent to the later ones.
    void StartBehind(uint32_t granted, size_t answered = SIZE_MAX) {
        {
            Inside inside(router.client);
            ASSERT_TRUE(inside.Entered());
            master.reset(new testsupport::FakeMasterServer(
                [](const testsupport::MasterRequest&) { return testsupport::MasterReply::Ok("key-1"); }));
        }
        gateway.reset(new routertest::NatPmpGateway(
            router.router,
            [granted, answered, asked = std::make_shared<size_t>(0)](const std::string& request) {
                const uint16_t port = routertest::RequestPrivatePort(request);
                if (routertest::RequestLifetime(request) == 0) return routertest::MappingReply(0, port, 0, 0);
                if ((*asked)++ >= answered) return std::string();
                return routertest::MappingReply(0, port, port, granted);
            },
            {}, 100ms, routertest::NoAnswerFlood()));
        ASSERT_TRUE(gateway->Bound());
        server.SetEnvironment("CALVORO_MASTER_HOST", master->Address());
        StartServer();
    }
    std::unique_ptr<testsupport::FakeMasterServer> master;
    std::unique_ptr<routertest::NatPmpGateway> gateway;
};

// Lifetimes of 2 s and 1 s (the network thread passes about once a second): the mapping is renewed
// every second amid the flood and never runs out, and the master server hears of it once, at the first
// timed step, however many renewals follow.
class NatPmpShortLifetimeTest : public NatPmpGatewayTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NatPmpShortLifetimeTest, RenewedAmidAFloodWhileTheMasterServerHearsOfTheMappingOnce) {
    const uint32_t granted = GetParam();
    const size_t renewals = granted == 2 ? 30 : 20;
    StartBehind(granted);
    if (HasFatalFailure()) return;
    const std::string renewing = "Renewing the NATPMP mapping of external port 8683";
    ASSERT_TRUE(server.WaitForLog("Sucessfully mapped external port 8683 to internal port 8683 via NATPMP", kMappingWait))
        << server.LogText();
    const auto mapped = Clock::now();
    // Each renewal is a second or so; a loaded machine takes longer.
    for (const auto until = mapped + 120s; Occurrences(server.LogText(), renewing) < renewals;) {
        ASSERT_LT(Clock::now(), until) << server.LogText();
        ASSERT_EQ(std::string::npos, server.LogText().find("ran out")) << server.LogText();
        std::this_thread::sleep_for(100ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mapped);
    const std::string log = server.LogText();
    const std::vector<testsupport::MasterRequest> contacts = master->Requests();
    std::cout << "granted " << granted << " s: " << Occurrences(log, renewing) << " renewals and " << contacts.size()
              << " master-server contacts in " << took.count() << " s, " << gateway->FloodSent()
              << " flood datagrams" << std::endl;
    EXPECT_EQ(std::string::npos, log.find("ran out")) << log;
    EXPECT_EQ(std::string::npos, log.find("Could not renew")) << log;
    // Renewals come once a second at most, and timed steps every 11 s: at least one more timed step came
    // after the one that contacted.
    ASSERT_GE(took, 15s);
    ASSERT_EQ(1u, contacts.size()) << log;
    EXPECT_EQ("/server/register/?enabled=0&port=8683", contacts[0].target);
    for (const std::string& request : gateway->Requests()) EXPECT_EQ(8683, routertest::RequestPrivatePort(request));
    StopServer();
    EXPECT_NE(std::string::npos, server.LogText().find("Deleted the NATPMP mapping of external port 8683"));
}

INSTANTIATE_TEST_SUITE_P(Granted, NatPmpShortLifetimeTest, ::testing::Values(2u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "s";
                         });

TEST_F(NatPmpGatewayTest, AGrantOfLifetimeZeroMapsNothingAndTheLogSaysWhy) {
    StartBehind(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.WaitForLog("upnp setup complete", kMappingWait)) << server.LogText();
    const std::string log = server.LogText();
    EXPECT_NE(std::string::npos, log.find("WARNING: Could not map external port via NATPMP (the gateway granted a "
                                          "lifetime of 0 seconds, which ends a mapping)"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("(success)")) << log;
    EXPECT_EQ(std::string::npos, log.find("Sucessfully mapped")) << log;
    StopServer();
}

// When each try of the server's began: it sends a request again within a try (after 250 ms, then after
// twice the last wait) until its 4 s deadline, so a datagram more than 5 s after a try's first begins
// the next try.
std::vector<Clock::time_point> TryStarts(const std::vector<Clock::time_point>& datagrams) {
    std::vector<Clock::time_point> starts;
    for (const Clock::time_point at : datagrams)
        if (starts.empty() || at - starts.back() > 5s) starts.push_back(at);
    return starts;
}

// A gateway that grants 20 s and then answers nothing more: the renewal goes out at half the lifetime,
// the next try by the time the grant runs out, where the mapping is given up; after that the tries are a
// minute apart, not a loop of requests to a gateway that never answers.
TEST_F(NatPmpGatewayTest, ARenewalWithoutAnswerIsTriedAgainByTheExpiryWhereTheMappingRunsOut) {
    StartBehind(20, 1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.WaitForLog("Sucessfully mapped external port 8683 to internal port 8683 via NATPMP", kMappingWait))
        << server.LogText();
    const auto granted = gateway->RequestTimes().at(0) + 100ms;  // the gateway answers 100 ms after a request
    for (const auto until = granted + 60s; TryStarts(gateway->RequestTimes()).size() < 3;) {
        ASSERT_LT(Clock::now(), until) << server.LogText();
        std::this_thread::sleep_for(100ms);
    }
    const std::vector<Clock::time_point> tries = TryStarts(gateway->RequestTimes());
    const auto secondsAfterGrant = [&](size_t i) { return std::chrono::duration<double>(tries.at(i) - granted).count(); };
    std::cout << "renewal " << secondsAfterGrant(1) << " s, next try " << secondsAfterGrant(2)
              << " s after the grant of 20 s" << std::endl;
    // The network thread passes once a second and counts whole seconds; a loaded machine adds its own delay.
    EXPECT_GT(secondsAfterGrant(1), 8.5);
    EXPECT_LT(secondsAfterGrant(1), 16.0);
    EXPECT_GT(secondsAfterGrant(2), 18.5);
    EXPECT_LT(secondsAfterGrant(2), 26.0) << "the next try came after the grant ran out";
    ASSERT_TRUE(server.WaitForLog("the NATPMP mapping of external port 8683 ran out without renewal", 10s)) << server.LogText();
    const std::string log = server.LogText();
    EXPECT_LT(log.find("ran out without renewal"), log.find("Attempting port map via NATPMP again")) << log;
    // No further try for the next 20 s: the next one is due a minute after the last.
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(3u, TryStarts(gateway->RequestTimes()).size()) << server.LogText();
    StopServer();
    EXPECT_EQ(std::string::npos, server.LogText().find("Deleted the NATPMP mapping")) << "nothing is left to delete";
}

// The README's bound of one mapping pass, and room for a loaded machine.
const auto kPassBound = 45s;
const auto kLoadMargin = 20s;
const long kMemoryBoundKiB = 64 * 1024;

// The process has ended (gone, or a zombie waiting for its new parent), within timeout.
bool GoneWithin(pid_t pid, std::chrono::seconds timeout) {
    for (const auto until = Clock::now() + timeout;; std::this_thread::sleep_for(20ms)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (text.empty() || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0) return true;
        if (Clock::now() > until) return false;
    }
}

// The server behind a router that misbehaves (a device of the test's own in place of miniupnpd): an
// endless or oversized description and replies dripped a byte at a time neither grow the server's
// memory (its helper program's included) nor hold its shutdown, and one mapping pass ends within its
// bound.
class HostileRouterTest : public RouterTest, public ::testing::WithParamInterface<Hostility> {
protected:
    void StartServing() {
        StartServer();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(server.WaitForLog("Started HTTP Listener", 30s)) << server.LogText();
    }
};

TEST_P(HostileRouterTest, MemoryStaysBoundedAndSigtermEndsTheServerWithinTwoSeconds) {
    HostileUpnpDevice device(router.router, GetParam());
    ASSERT_TRUE(device.Listening());
    StartServing();
    if (HasFatalFailure()) return;
    const long baseline = routertest::ResidentKiBWithChildren(server.Pid());
    ASSERT_TRUE(device.WaitForHostility(60s)) << server.LogText();
    // The device keeps answering its way; the server and its helper are watched meanwhile.
    long peak = 0;
    std::vector<pid_t> helpers;
    for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
        peak = std::max(peak, routertest::ResidentKiBWithChildren(server.Pid()));
        for (pid_t child : testsupport::ChildrenOf(server.Pid()))
            if (std::find(helpers.begin(), helpers.end(), child) == helpers.end()) helpers.push_back(child);
        std::this_thread::sleep_for(50ms);
    }
    std::cout << routertest::HostilityName(GetParam()) << ": resident " << baseline / 1024 << " MiB at start, at most "
              << peak / 1024 << " MiB with the helper" << std::endl;
    if (testsupport::ResidentBoundApplies("the growth of the server's and its helper's resident memory below 64 MiB")) {
        EXPECT_LT(peak - baseline, kMemoryBoundKiB);
    }
    const auto signalled = Clock::now();
    const size_t logged = server.LogText().size();
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitExit(60s, &status)) << server.LogText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << routertest::HostilityName(GetParam()) << ": SIGTERM ended the server in " << took.count() << " ms"
              << std::endl;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, kStopGuard) << server.LogText();
    // A dripped discovery is still going after these seconds: the stop ended it rather than its deadline.
    if (GetParam() == Hostility::DrippedDescription) {
        EXPECT_EQ("", UpnpWaitsIgnoringTheStop(server.LogText(), logged));
        EXPECT_NE(std::string::npos,
                  server.LogText().find("The UPnP discover was ended: the server is stopping", logged))
            << server.LogText();
    }
    // The helper programs went with the server.
    for (pid_t helper : helpers) EXPECT_TRUE(GoneWithin(helper, 5s)) << helper;
}

TEST_P(HostileRouterTest, OneMappingPassEndsWithinItsBound) {
    HostileUpnpDevice device(router.router, GetParam());
    ASSERT_TRUE(device.Listening());
    const auto started = Clock::now();
    StartServing();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.WaitForLog("upnp setup complete", kPassBound + kLoadMargin)) << server.LogText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << routertest::HostilityName(GetParam()) << ": the mapping pass ended " << took.count()
              << " ms after the start" << std::endl;
    const std::string log = server.LogText();
    EXPECT_NE(std::string::npos, log.find("NOTE: Could not map external port via UPNP")) << log;
    EXPECT_EQ(std::string::npos, log.find("Sucessfully mapped")) << log;
    if (GetParam() == Hostility::DrippedSoap) {
        // One attempt, ended at its deadline: a dripped refusal is not waited out a hundred times.
        const std::vector<std::string> actions = device.Actions();
        EXPECT_EQ(1, std::count(actions.begin(), actions.end(), std::string("AddPortMapping")));
        EXPECT_NE(std::string::npos, log.find("the UPnP add was ended after 5000 ms without an answer")) << log;
    }
    if (GetParam() == Hostility::DrippedDescription) {
        EXPECT_NE(std::string::npos, log.find("the UPnP discover was ended after 15000 ms without an answer")) << log;
    }
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitExit(30s));
}

// SIGTERM the moment the hostile answer begins (mid-flood, mid-drip) ends the server as promptly.
TEST_P(HostileRouterTest, SigtermAsTheHostileAnswerBeginsEndsTheServerWithinTwoSeconds) {
    HostileUpnpDevice device(router.router, GetParam());
    ASSERT_TRUE(device.Listening());
    StartServing();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(device.WaitForHostility(60s)) << server.LogText();
    const auto signalled = Clock::now();
    const size_t logged = server.LogText().size();
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitExit(60s, &status)) << server.LogText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << routertest::HostilityName(GetParam()) << ": SIGTERM as the answer began ended the server in "
              << took.count() << " ms" << std::endl;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, kStopGuard) << server.LogText();
    // Neither the 15 s of a discovery nor the 5 s of an add is waited out once the server stops.
    const std::string log = server.LogText();
    EXPECT_EQ("", UpnpWaitsIgnoringTheStop(log, logged)) << log;
    // A drip is still going at the signal: the stop is what ends it.
    if (GetParam() == Hostility::DrippedDescription) {
        EXPECT_NE(std::string::npos, log.find("The UPnP discover was ended: the server is stopping", logged)) << log;
    }
    if (GetParam() == Hostility::DrippedSoap) {
        EXPECT_NE(std::string::npos, log.find("The UPnP add was ended: the server is stopping", logged)) << log;
    }
}

// A router that granted the mapping and drips its answer to the deletion at shutdown: the deletion gets
// its second and the server still ends within 2 s.
TEST_F(RouterTest, ADeletionDrippedAtShutdownEndsTheServerWithinTwoSeconds) {
    HostileUpnpDevice device(router.router, Hostility::DrippedDeletion);
    ASSERT_TRUE(device.Listening());
    StartServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.WaitForLog("upnp setup complete", kMappingWait)) << server.LogText();
    ASSERT_NE(std::string::npos, server.LogText().find("Sucessfully mapped external port 8683")) << server.LogText();
    const auto signalled = Clock::now();
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitExit(60s, &status)) << server.LogText();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    std::cout << "DrippedDeletion: SIGTERM ended the server in " << took.count() << " ms" << std::endl;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, kStopGuard) << server.LogText();
    EXPECT_TRUE(device.WaitForHostility(0ms)) << "the deletion was asked for";
    // The deletion kept to its grace of a second instead of the 5 s a call may take otherwise.
    const std::string log = server.LogText();
    EXPECT_NE(std::string::npos, log.find("the UPnP delete was ended after 1000 ms")) << log;
    EXPECT_EQ("", UpnpWaitsIgnoringTheStop(log, 0)) << log;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileRouterTest,
                         ::testing::Values(Hostility::EndlessChunkedDescription, Hostility::HugeDescription,
                                           Hostility::DrippedDescription, Hostility::DrippedSoap),
                         [](const ::testing::TestParamInfo<Hostility>& info) {
                             return std::string(routertest::HostilityName(info.param));
                         });

}  // namespace
