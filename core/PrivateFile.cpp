#include "core/PrivateFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivlib/PosixFd.h"

namespace {

bool Fail(PrivateFileError& error, PrivateFileError::Step step, const std::string& what, int code) {
    error.step = step;
    error.text = what + ": " + kivposix::ErrnoText(code);
    return false;
}

// Makes a rename inside the folder durable; a failure here only weakens durability, never the content.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    kivposix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

bool ReplacePrivateFile(const std::string& path, const std::string& bytes, PrivateFileError& error) {
    error = PrivateFileError();
    const std::string temporary = path + ".tmp";
    // What a killed save left, or anything else under that name, goes: a new file of our own is made,
    // so no one who opened the old one, nor a link, ever sees the state.
    ::unlink(temporary.c_str());
    kivposix::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(error, PrivateFileError::Create, "creating " + temporary, errno);
    if (!kivposix::WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        const int code = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return Fail(error, PrivateFileError::Write, "writing " + temporary, code);
    }
    if (::close(fd.release()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Fail(error, PrivateFileError::Write, "writing " + temporary, code);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Fail(error, PrivateFileError::Rename, "replacing " + path, code);
    }
    SyncFolderOf(path);
    return true;
}

bool NarrowToOwner(const std::string& path) {
    // O_PATH opens also a file its owner cannot read; fchmod needs a real descriptor, so the mode is
    // changed through /proc's name of this one, which names the very file opened, not a link.
    kivposix::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 077) == 0) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    return ::chmod(self.c_str(), st.st_mode & 0700) == 0;
}
