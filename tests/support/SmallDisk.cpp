/*
 * Mounts a size-limited tmpfs at a folder inside a new mount namespace, then fills it and frees it
 * with one filler file. The constructor stops at the first step that fails, records why in error_
 * and leaves mounted_ false, so the destructor only detaches a disk that was fully mounted. Fill
 * and Free both work on the same file path under the folder.
 */
#include "support/SmallDisk.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace testsupport {

namespace {
const char kFiller[] = "/.filler";
}

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : folder_(folder) {
    if (unshare(CLONE_NEWNS) != 0) {
        error_ = std::string("unshare(CLONE_NEWNS): ") + strerror(errno) +
                 " (run the tests inside a private namespace: unshare -rn, as scripts/test does)";
        return;
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("making the mounts private: ") + strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::string("mounting a tmpfs: ") + strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH detaches the mount even while a file in it is still open.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::Fill() {
    const std::string path = folder_ + kFiller;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // If even creating the file fails for lack of space, the disk already counts as full.
    if (fd < 0) return errno == ENOSPC;
    // Big blocks first, then single bytes for what is left of the last page.
    static const char block[65536] = {0};
    bool full = false;
    // Each pass writes until a write returns 0 or fails. full is set again on each pass, so the
    // result comes from the single-byte pass. It is true only when that pass ended on ENOSPC.
    for (size_t size : {sizeof block, size_t(1)}) {
        for (;;) {
            const ssize_t written = write(fd, block, size);
            if (written > 0) continue;
            full = written < 0 && errno == ENOSPC;
            break;
        }
    }
    close(fd);
    return full;
}

void SmallDisk::Free() { unlink((folder_ + kFiller).c_str()); }

}  // namespace testsupport
