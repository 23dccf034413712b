// The ports the end-to-end tests give their servers. The tests of one run share a network namespace;
// a port handed to two of them at once lets one test's client pair with, and delete through, the other
// test's server. A test's port stays its own until the test program ends.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

int Socket(bool reuse) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return fd;
}

sockaddr_in Address(in_addr_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// errno of a bind (0: bound).
int BindError(int fd, in_addr_t host, int port) {
    const sockaddr_in address = Address(host, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
}

// errno of a connect to 127.0.0.1:port (0: connected).
int ConnectError(int port) {
    const int fd = Socket(false);
    const sockaddr_in address = Address(INADDR_LOOPBACK, port);
    const int error = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    close(fd);
    return error;
}

}  // namespace

// Nobody else can take the port while the test lives, nothing answers there until a listener of the
// test's own (set up as the server's is) listens, and it is the test's again once that one has gone.
TEST(TestPort, StaysTheTestsOwnUntilItEnds) {
    REQUIRE_ISOLATED_NETWORK();  // it listens on every address for a moment
    const int port = testsupport::FreePort();
    EXPECT_NE(port, testsupport::FreePort());
    for (const in_addr_t host : {INADDR_LOOPBACK, INADDR_ANY}) {
        const int other = Socket(false);
        EXPECT_EQ(EADDRINUSE, BindError(other, host, port)) << "another program's socket got the port";
        close(other);
    }
    EXPECT_EQ(ECONNREFUSED, ConnectError(port));

    for (int round = 0; round < 2; ++round) {
        const int server = Socket(true);
        ASSERT_EQ(0, BindError(server, INADDR_ANY, port));
        ASSERT_EQ(0, listen(server, 4));
        EXPECT_EQ(0, ConnectError(port));
        const int second = Socket(true);
        EXPECT_EQ(EADDRINUSE, BindError(second, INADDR_ANY, port)) << "a second server got the port";
        close(second);
        close(server);
        EXPECT_EQ(ECONNREFUSED, ConnectError(port));
    }
}
