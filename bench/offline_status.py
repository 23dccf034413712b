# How long conversion status requests take while the offline queue starts and finishes jobs, run by hand
# inside a private network namespace with only loopback:
#   source scripts/common.sh; isolated python3 bench/offline_status.py build/test/bin/calvoro [JOBS]
# The real server (calvoro -s, a seeded state.xml) converts JOBS (20 unless given) copies of a one-second clip made with
# lavfi, while one client asks for the status back to back; prints the requests' latencies.
import os, socket, subprocess, sys, tempfile, threading, time, re, shutil, signal, statistics

binary, n = os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 20
home = tempfile.mkdtemp(prefix="calvoro-lat-")
clips = os.path.join(home, "Clips"); os.makedirs(clips)
clip = os.path.join(home, "clip.mp4")
subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", clip],
               check=True)
for i in range(n):
    shutil.copy(clip, os.path.join(clips, "c%d.mp4" % i))
port = 20000 + os.getpid() % 20000
os.makedirs(os.path.join(home, "Calvoro"))
with open(os.path.join(home, "Calvoro", "state.xml"), "w") as f:
    f.write('<?xml version="1.0"?>\n<CalvoroState><VideoFolders><Folder><Path>%s</Path><Alias>Clips</Alias></Folder>'
            '</VideoFolders><Authorized><UniqueID>lat-device</UniqueID></Authorized><HttpPort>%d</HttpPort>'
            '<UpnpEnabled>0</UpnpEnabled></CalvoroState>\n' % (clips, port))
env = dict(os.environ, XDG_DATA_HOME=home)
env.pop("DISPLAY", None)
server = subprocess.Popen([binary, "-s"], env=env, cwd=os.path.dirname(binary), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def request(text):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(text.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
        m = re.search(rb"Content-Length: *(\d+)", data)
        head = data.find(b"\r\n\r\n")
        if m and head >= 0 and len(data) >= head + 4 + int(m.group(1)): break
    s.close()
    return data.decode(errors="replace")

for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close(); break
    except OSError: time.sleep(0.1)
body = "<Device><Announce><Name>Pad</Name><UniqueID>lat-device</UniqueID></Announce></Device>"
r = request("POST /video/announce/ HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
sid = re.search(r"<SessionID>([0-9a-fA-F]+)<", r).group(1)

latencies, stop = [], threading.Event()
def poll():
    while not stop.is_set():
        t = time.monotonic()
        request("GET /video/convertstatus/?SessionID=%s HTTP/1.1\r\nHost: x\r\n\r\n" % sid)
        latencies.append(time.monotonic() - t)
poller = threading.Thread(target=poll); poller.start()
body = '<Convert><ClientIdentifier>pad</ClientIdentifier><Streams Video="0" Audio="1"/><Resolution aspect="1"/></Convert>'
for i in range(n):
    request("POST /video/convert/Clips/c%d.mp4?SessionID=%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (i, sid, len(body), body))
deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    r = request("GET /video/convertstatus/?SessionID=%s HTTP/1.1\r\nHost: x\r\n\r\n" % sid)
    if r.count("<status>Finished</status>") >= n: break
    time.sleep(0.2)
stop.set(); poller.join()
server.send_signal(signal.SIGTERM); server.wait(30)
shutil.rmtree(home)
lat = sorted(x * 1000 for x in latencies)
print("jobs %d, status requests %d, over 20 ms %d, median %.1f ms, p99 %.1f ms, max %.1f ms" % (
    n, len(lat), sum(1 for x in lat if x > 20), statistics.median(lat), lat[int(len(lat) * 0.99) - 1], lat[-1]))
