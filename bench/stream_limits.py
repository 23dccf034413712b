#!/usr/bin/env python3
"""Stream sessions at their limits, against the real server (calvoro -s), run by stream_limits.sh inside a
private network namespace that has only loopback. Memory is the summed resident size of the server and
its child programs, measured against the idle server; a paired device lists the shared folder every
100 ms meanwhile and the longest listing is reported.

  claims        a 116 KB Matroska clip whose header claims 10^7, 10^9 and 5x10^9 s, each played and its
                playlist asked for; then a 16 GB (sparse) copy claiming 10^9 s, whose playlist's first
                MiB is read. Reports each play's answer, the playlist's length and how long its first MiB
                took, the most memory and the longest listing.
  picture       a 640x360 clip played at 4096x4096. Reports the picture size ffmpeg was given, the first
                segment's time and the most memory.
  ends PLAYS    clips whose picture and sound end apart, each played PLAYS times as a player does, entry
                after entry. Reports per clip the entries answered 200, the other answers, the plays with
                more than one transcoder run, and the log lines "Stream ended prematurely" and "Segmenter
                is done but".

usage: stream_limits.py CALVORO_BINARY SCENARIO ARGS...
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_flood import Server, make_clip, request  # noqa: E402  (same folder)

import media_flood  # noqa: E402


def tree_rss_kib(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    total += tree_rss_kib(int(child))
    except OSError:
        pass
    return total


class Watch:
    """The most memory of the server's tree and the longest listing, every 100 ms while it lives."""

    def __init__(self, server):
        self.server, self.idle = server, tree_rss_kib(server.process.pid)
        self.peak, self.longest, self.listings, self.failed = self.idle, 0.0, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, tree_rss_kib(self.server.process.pid))
            start = time.monotonic()
            status, body = request("GET", f"/video/files/?SessionID={self.server.session}", timeout=60)
            self.longest = max(self.longest, time.monotonic() - start)
            self.listings += 1
            self.failed += status != 200 or b"Clips" not in body
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.thread.join()
        return (f"memory idle {self.idle // 1024} MiB, most +{(self.peak - self.idle) // 1024} MiB; {self.listings} listings, "
                f"longest {self.longest * 1000:.0f} ms, {self.failed} failed")


def claiming(path, seconds, base):
    data = bytearray(open(base, "rb").read())
    at = data.find(b"\x44\x89\x88")
    data[at + 3:at + 11] = struct.pack(">d", seconds * 1000.0)
    with open(path, "wb") as f:
        f.write(data)


def play(server, name, body=b"<Play/>"):
    status, reply = request("POST", f"/video/play/Clips/{name}?SessionID={server.session}", body)
    url = re.search(rb"<URL>http://[^/]+(/[^<]*)</URL>", reply)
    error = re.search(rb"<ErrorMsg>([^<]*)</ErrorMsg>", reply)
    return status, url.group(1).decode().replace("&amp;", "&") if url else None, error.group(1).decode() if error else ""


def first_mib(path):
    """The playlist's announced length and the seconds its first MiB took."""
    start = time.monotonic()
    s = request("GET", path, keep=True)
    data = b""
    while len(data) < (1 << 20) + 4096:
        part = s.recv(65536)
        if not part:
            break
        data += part
    took = time.monotonic() - start
    s.close()
    length = re.search(rb"Content-Length: (\d+)", data)
    return int(length.group(1)) if length else -1, took


def claims(binary):
    with tempfile.TemporaryDirectory(prefix="calvoro-claims-") as work:
        server = Server(work)
        base = os.path.join(work, "base.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                        base], check=True)
        for seconds in (1e7, 1e9, 5e9):
            claiming(os.path.join(server.clips, f"claims-{seconds:g}.mkv"), seconds, base)
        large = os.path.join(server.clips, "claims-1e9-16GB.mkv")
        claiming(large, 1e9, base)
        os.truncate(large, 16 << 30)
        server.start(binary)
        watch = Watch(server)
        for name in sorted(os.listdir(server.clips)):
            start = time.monotonic()
            status, url, error = play(server, name)
            line = f"{name} ({os.path.getsize(os.path.join(server.clips, name))} bytes): play {status} in {time.monotonic() - start:.2f} s"
            if url:
                length, took = first_mib(url)
                line += f"; playlist of {length} bytes, its first MiB in {took:.2f} s"
            else:
                line += f" ({error})"
            print(line, flush=True)
        time.sleep(1)
        print("claims: " + watch.stop())
        server.stop()


def picture(binary):
    with tempfile.TemporaryDirectory(prefix="calvoro-picture-") as work:
        server = Server(work)
        make_clip(os.path.join(server.clips, "wide.mp4"), 12, "640x360")
        server.start(binary)
        watch = Watch(server)
        status, url, error = play(server, "wide.mp4", b'<Play><Resolution width="4096" height="4096"/></Play>')
        start = time.monotonic()
        segment = url.replace("index.m3u8", "segment-1.ts") if url else ""
        status, body = request("GET", segment) if url else (status, b"")
        took = time.monotonic() - start
        size = re.findall(rb" -s (\d+x\d+) ", open(server.log, "rb").read())
        print(f"640x360 at 4096x4096: ffmpeg given -s {size[-1].decode() if size else '?'}; segment 1 answered {status} "
              f"({len(body)} bytes) in {took:.2f} s; " + watch.stop())
        server.stop()


ENDS = [("sound-past-0.3", 5, 5.3), ("sound-past-1.5", 10, 11.5), ("sound-past-60.3", 60, 60.3),
        ("picture-past", 5.3, 5), ("equal-5.2", 5.2, 5.2), ("equal-0.8", 0.8, 0.8)]


def ends(binary, plays):
    with tempfile.TemporaryDirectory(prefix="calvoro-ends-") as work:
        server = Server(work)
        for name, picture_s, sound_s in ENDS:
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                            f"testsrc=size=320x240:rate=25:duration={picture_s}", "-f", "lavfi", "-i",
                            f"sine=duration={sound_s}", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                            os.path.join(server.clips, name + ".mp4")], check=True)
        server.start(binary)
        for name, picture_s, sound_s in ENDS:
            answered, others, restarted, entries = 0, {}, 0, 0
            before = {text: server.log_count(text) for text in ("Stream ended prematurely", "Segmenter is done but")}
            for _ in range(plays):
                runs = server.log_count("FFMPEG Command Line [")
                status, url, error = play(server, name + ".mp4")
                status, playlist = request("GET", url)
                segments = [line for line in playlist.decode().split("\r\n") if "/segment-" in line]
                entries = len(segments)
                for segment in segments:
                    status, body = request("GET", segment[segment.find("/video/"):])
                    if status == 200:
                        answered += 1
                    else:
                        others[status] = others.get(status, 0) + 1
                restarted += server.log_count("FFMPEG Command Line [") - runs > 1
            lines = {text: server.log_count(text) - n for text, n in before.items()}
            print(f"{name} (picture {picture_s} s, sound {sound_s} s, {entries} entries): {answered} of {plays * entries} "
                  f"answered 200, others {others or 'none'}; plays with a second run {restarted}; "
                  + "; ".join(f'"{t}" {n}' for t, n in lines.items()), flush=True)
        server.stop()


if __name__ == "__main__":
    media_flood.PORT = 18693
    binary, scenario = sys.argv[1], sys.argv[2]
    if scenario == "claims":
        claims(binary)
    elif scenario == "picture":
        picture(binary)
    elif scenario == "ends":
        ends(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 15)
    else:
        sys.exit(__doc__)
