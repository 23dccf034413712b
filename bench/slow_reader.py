#!/usr/bin/env python3
"""The last reply of a connection, as a slow client gets it from the real server. Run inside a network
namespace that has only loopback:

    source scripts/common.sh; isolated python3 bench/slow_reader.py build/test/bin/calvoro 3

where the arguments are

    CALVORO_BINARY [REPEATS]

The client reads through a 4 KiB receive buffer, 512 bytes every 20 ms, and sends the start of its
next request with its first bytes (or, "later", 100 ms after the reply began to arrive); 300 ms after
that start it sends the rest of that head. Three ways a connection ends after a reply:

- close: a 32 KiB shared file asked for with "Connection: close";
- 400: the same file (keep-alive), then a head with a malformed header line;
- 431: the same file (keep-alive), then a head of exactly 16 KiB, over the server's limit once the rest
  comes.

Printed per run: the bytes received of those the replies hold, and how the connection ended (the
server's orderly close, or a reset).
"""
import errno
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

FILE_BYTES = 32 * 1024
HEAD_LIMIT = 16 * 1024
DEVICE = "slow-reader-device"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def seed(home, port, folder):
    os.makedirs(f"{home}/Calvoro", exist_ok=True)
    with open(f"{home}/Calvoro/state.xml", "w") as f:
        f.write(f'<?xml version="1.0"?>\n<CalvoroState>\n<VideoFolders>\n'
                f"<Folder><Path>{folder}</Path><Alias>Movies</Alias></Folder>\n</VideoFolders>\n"
                f"<Authorized><UniqueID>{DEVICE}</UniqueID></Authorized>\n<FinishedConv/>\n"
                f"<HttpPort>{port}</HttpPort>\n<UpnpEnabled>0</UpnpEnabled>\n</CalvoroState>\n")


def wait_listening(port, proc, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def whole_reply(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def paired_session(port):
    body = f"<Device><Announce><Name>Pad</Name><UniqueID>{DEVICE}</UniqueID></Announce></Device>".encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST /video/announce/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                  + str(len(body)).encode() + b"\r\n\r\n" + body)
        reply = whole_reply(s)
    return reply.split(b"<SessionID>")[1].split(b"<")[0].decode()


def expected_bytes(port, request):
    """What the replies to request hold when read whole by a fast client."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        return len(whole_reply(s))


def slow_read(port, first, start, start_later, rest):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(first if start_later else first + start)
    start_at = None if start_later else time.monotonic()
    rest_at = None if start_later else time.monotonic() + 0.3
    received = 0
    ending = "no end within 60 s"
    until = time.monotonic() + 60
    while time.monotonic() < until:
        now = time.monotonic()
        try:
            if start_later and start_at is not None and rest_at is None and now >= start_at:
                s.sendall(start)
                rest_at = now + 0.3
            if rest_at is not None and rest is not None and now >= rest_at:
                s.sendall(rest)
                rest = None
            if not select.select([s], [], [], 0.02)[0]:
                continue
            chunk = s.recv(512)
        except OSError as e:
            ending = "reset" if e.errno == errno.ECONNRESET else os.strerror(e.errno)
            break
        if not chunk:
            ending = "orderly close"
            break
        if received == 0 and start_later:
            start_at = time.monotonic() + 0.1
        received += len(chunk)
        time.sleep(0.02)
    s.close()
    return received, ending


def main():
    binary = os.path.abspath(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as home:
        folder = f"{home}/share"
        os.makedirs(folder)
        with open(f"{folder}/clip.mp4", "wb") as f:
            f.write(os.urandom(FILE_BYTES))
        port = free_port()
        seed(home, port, folder)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_DATA_HOME": home, "HOME": home,
               "CALVORO_MASTER_HOST": "127.0.0.1:1", "AVAHI_COMPAT_NOWARN": "1"}
        with open(f"{home}/stdout", "wb") as out, open(f"{home}/stderr", "wb") as err:
            proc = subprocess.Popen([binary, "-s"], env=env, stdout=out, stderr=err)
            try:
                if not wait_listening(port, proc):
                    sys.exit("the server did not start listening")
                session = paired_session(port)
                get = f"GET /video/direct/Movies/clip.mp4?SessionID={session} HTTP/1.1\r\nHost: x\r\n".encode()
                start = b"GET /video/files/?SessionID=" + session.encode() + b" HTTP/1.1\r\nHo"
                rest = b"st: x\r\n\r\n"
                over = b"GET /video/files/ HTTP/1.1\r\nX-Pad: "
                over += b"p" * (HEAD_LIMIT - len(over))
                cases = [
                    ("close", get + b"Connection: close\r\n\r\n", start, rest),
                    ("400", get + b"\r\n" + b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", start, rest),
                    ("431", get + b"\r\n", over, b"pp\r\n\r\n"),
                ]
                for name, first, next_start, next_rest in cases:
                    whole = expected_bytes(port, first + next_start + next_rest)
                    for later in (False, True):
                        if later and name == "431":
                            continue
                        label = name + (", next begun later" if later else "")
                        for run in range(repeats):
                            got, ending = slow_read(port, first, next_start, later, next_rest)
                            print(f"{label}: run {run + 1}: {got} of {whole} bytes, {ending}", flush=True)
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    main()
