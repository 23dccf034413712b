#!/usr/bin/env python3
"""Thumbnails from pictures and large videos against the real server (calvoro -s), run by
pictures_bench.sh inside a private network namespace that has only loopback.

  abandoned KIND N  N thumbnail requests for a video with a picture beside it (KIND png12000: a
                    12000x12000 PNG of zeros, 140 KB; jpeg4000: a 4000x3000 JPEG photo of noise), each
                    client closing 50 ms after its request; then another device asks for the thumbnail
                    of another video (a frame grab), and 1 s after its answer the server gets SIGTERM.
                    Reports how long the other device waited and the time from SIGTERM to the end.
  queued KIND N     the same N requests with their clients staying; SIGTERM 1 s after the last was sent.
                    Reports the time from SIGTERM to the end, and the replies the clients got.
  memory            4 requests for a video with the 12000x12000 PNG beside it and 4 for a 10000x10000
                    H.264 video, all at once. Reports the summed resident size of the server and its children
                    (sampled every 5 ms in a process of its own) at idle and at its peak, and the replies.
  grabs             4 requests for a 7680x4320 H.264 video and 4 for an 8000x8000 MJPEG one (flat colours),
                    all at once, once their facts are known (one thumbnail each first). Reports the summed
                    resident size of the server and its children at idle and at its peak, the replies and
                    the time until the last.
  photos            a 6000x4000 JPEG beside a video and a 1920x1080 video: status and size of each
                    thumbnail, and its time.

usage: pictures_bench.py CALVORO_BINARY SCENARIO ARGS...
"""
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_flood import Server, make_clip, request  # noqa: E402

BODY = b'<Thumbnail><resolution/><timeoffset seconds="1"/></Thumbnail>'


def still(path, size, noise=False):
    source = f"nullsrc=size={size},geq=random(1)*255:128:128" if noise else f"color=black:size={size}"
    extra = ["-q:v", "2"] if noise else ["-pix_fmt", "gray"]
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", *extra, path],
                   check=True)


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def family_kib(pid):
    """The resident size of pid and its children, summed."""
    total = resident_kib(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            total += resident_kib(int(entry))
    return total


class MemoryPeak:
    def __init__(self, pid):
        self.peak, self.done = multiprocessing.Value("l", 0), multiprocessing.Event()
        self.process = multiprocessing.Process(target=MemoryPeak.run, args=(pid, self.peak, self.done))
        self.process.start()

    @staticmethod
    def run(pid, peak, done):
        while not done.is_set():
            peak.value = max(peak.value, family_kib(pid))
            time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.process.join()
        return self.peak.value


def thumbnail(server, name, session=None):
    start = time.monotonic()
    status, body = request("POST", f"/video/thumbnails/Clips/{name}?SessionID={session or server.session}", BODY)
    return status, body, time.monotonic() - start


def abandoned(binary, kind, count):
    with tempfile.TemporaryDirectory(prefix="calvoro-pictures-") as work:
        server = Server(work)
        make_clip(os.path.join(server.clips, "wall.mp4"), 3, "320x240")
        if kind == "png12000":
            still(os.path.join(server.clips, "wall.png"), "12000x12000")
        else:
            still(os.path.join(server.clips, "wall.jpg"), "4000x3000", noise=True)
        make_clip(os.path.join(server.clips, "other.mp4"), 3, "640x360")
        server.start(binary)
        other = server.announce("other-device")
        thumbnail(server, "other.mp4", other)  # its facts are known; what follows measures the queue
        path = f"/video/thumbnails/Clips/wall.mp4?SessionID={server.session}"
        clients = [request("POST", path, BODY, keep=True) for _ in range(count)]
        time.sleep(0.05)
        for c in clients:
            c.close()
        status, body, waited = thumbnail(server, "other.mp4", other)
        time.sleep(1)
        seconds = server.stop()
        given_up = server.log_count("Thumbnail not made: the server stops or the request was abandoned")
        refused = server.log_count("Picture not decoded")
        print(f"abandoned {kind} {count}: the other device's thumbnail {status} after {waited:.2f} s; "
              f"SIGTERM 1 s later to exit {seconds:.2f} s; picture waits given up {given_up}, refused by the header "
              f"{refused}")


def queued(binary, kind, count):
    with tempfile.TemporaryDirectory(prefix="calvoro-pictures-") as work:
        server = Server(work)
        make_clip(os.path.join(server.clips, "wall.mp4"), 3, "320x240")
        if kind == "png12000":
            still(os.path.join(server.clips, "wall.png"), "12000x12000")
        else:
            still(os.path.join(server.clips, "wall.jpg"), "4000x3000", noise=True)
        server.start(binary)
        path = f"/video/thumbnails/Clips/wall.mp4?SessionID={server.session}"
        clients = [request("POST", path, BODY, keep=True) for _ in range(count)]
        time.sleep(1)
        seconds = server.stop()
        answered = 0
        for c in clients:
            c.settimeout(1)
            try:
                answered += c.recv(16).startswith(b"HTTP/1.1 200")
            except OSError:
                pass
            c.close()
        given_up = server.log_count("Thumbnail not made: the server stops or the request was abandoned")
        print(f"queued {kind} {count}: SIGTERM 1 s after the requests to exit {seconds:.2f} s; thumbnails served "
              f"{answered}, picture waits given up {given_up}")


def at_once(server, names):
    """Asks for the thumbnails of names all at once, after a second of idling: their statuses (sorted),
    the seconds until the last reply, and the server's and its children's resident size idle and at
    its peak meanwhile, in KiB."""
    time.sleep(1)
    idle = family_kib(server.process.pid)
    peak = MemoryPeak(server.process.pid)
    replies = []
    threads = [threading.Thread(target=lambda n=name: replies.append(thumbnail(server, n))) for name in names]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    return sorted(r[0] for r in replies), took, idle, peak.stop()

def memory(binary):
    with tempfile.TemporaryDirectory(prefix="calvoro-pictures-") as work:
        server = Server(work)
        make_clip(os.path.join(server.clips, "wall.mp4"), 3, "320x240")
        still(os.path.join(server.clips, "wall.png"), "12000x12000")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "color=black:size=10000x10000:rate=1:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", os.path.join(server.clips, "huge.mkv")], check=True)
        server.start(binary)
        statuses, took, idle, most = at_once(server, ["wall.mp4", "huge.mkv"] * 4)
        server.stop()
        print(f"memory: idle {idle / 1024:.0f} MiB, peak {most / 1024:.0f} MiB (+{(most - idle) / 1024:.0f} MiB) "
              f"for 4 x 12000x12000 PNG and 4 x 10000x10000 video at once; replies {statuses} within {took:.2f} s")


def grabs(binary):
    with tempfile.TemporaryDirectory(prefix="calvoro-pictures-") as work:
        server = Server(work)
        for name, source, codec in [("eight.mp4", "color=gray:size=7680x4320:rate=5:duration=3",
                                     ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
                                    ("square.mkv", "color=gray:size=8000x8000:rate=1:duration=3",
                                     ["-c:v", "mjpeg", "-q:v", "31", "-pix_fmt", "yuvj420p"])]:
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, *codec,
                            os.path.join(server.clips, name)], check=True)
        server.start(binary)
        alone = [thumbnail(server, name) for name in ["eight.mp4", "square.mkv"]]
        statuses, took, idle, most = at_once(server, ["eight.mp4", "square.mkv"] * 4)
        server.stop()
        print(f"grabs: alone {alone[0][0]} in {alone[0][2]:.2f} s / {alone[1][0]} in {alone[1][2]:.2f} s; idle "
              f"{idle / 1024:.0f} MiB, peak {most / 1024:.0f} MiB (+{(most - idle) / 1024:.0f} MiB) for 4 x 7680x4320 "
              f"H.264 and 4 x 8000x8000 MJPEG at once; replies {statuses} within {took:.2f} s")


def photos(binary):
    with tempfile.TemporaryDirectory(prefix="calvoro-pictures-") as work:
        server = Server(work)
        make_clip(os.path.join(server.clips, "photo.mp4"), 3, "320x240")
        still(os.path.join(server.clips, "photo.jpg"), "6000x4000", noise=True)
        make_clip(os.path.join(server.clips, "hd.mp4"), 3, "1920x1080")
        server.start(binary)
        for name in ["photo.mp4", "hd.mp4"]:
            status, body, took = thumbnail(server, name)
            reply = os.path.join(work, "reply.jpg")
            with open(reply, "wb") as f:
                f.write(body)
            size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                   reply], capture_output=True, text=True).stdout.strip()
            print(f"photos: {name} {status} {size} in {took:.2f} s")
        server.stop()


if __name__ == "__main__":
    binary, scenario, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if scenario == "abandoned":
        abandoned(binary, args[0], int(args[1]))
    elif scenario == "queued":
        queued(binary, args[0], int(args[1]))
    elif scenario == "memory":
        memory(binary)
    elif scenario == "grabs":
        grabs(binary)
    elif scenario == "photos":
        photos(binary)
    else:
        sys.exit(__doc__)
