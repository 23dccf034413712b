#include "media/ConversionWorkFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "core/Log.h"
#include "core/PrivateFile.h"
#include "kivlib/PosixFd.h"
#include "kivlib/kiv_text.h"
#include "kivlib/kiv_thread.h"

// Log entries name the component, the offline queue.
#undef KIV_LOG_SOURCE
#define KIV_LOG_SOURCE "OfflineTranscode"

using kivposix::ErrnoText;
using kivposix::UniqueFd;

namespace {

const char kWorkPrefix[] = ".converting-";
// The log ffmpeg writes beside its output: the output's name, digits, then this.
const char kLogSuffix[] = ".stderr.txt";
// Names tried at most for a finished conversion whose name and suffixes were taken meanwhile.
const uint64_t kMaxPublishTries = 10000;

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    return true;
}

void Split(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder at path, opened without following a link at its last step; invalid (errno set) otherwise.
UniqueFd OpenFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The work folder itself, in its parent, when it is still the folder that was made; invalid otherwise,
// with why (empty when it is simply gone).
UniqueFd OpenWorkFolder(int parent, const WorkFolder& work, const std::string& name, std::string& why) {
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno != ENOENT) why = ErrnoText(errno);
        return dir;
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_dev != work.device || st.st_ino != work.inode) {
        why = "another folder has taken its place";
        return UniqueFd();
    }
    return dir;
}

// One of the files the queue writes in a work folder: the output, or an ffmpeg log beside it.
bool IsQueueFile(const std::string& name, const std::string& output) {
    if (name == output) return true;
    const std::string suffix(kLogSuffix);
    if (name.size() <= output.size() + suffix.size() || name.compare(0, output.size(), output) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string digits = name.substr(output.size(), name.size() - output.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

// Moves from/name to to/target unless target exists. False with errno set (EEXIST: the name is taken).
bool MoveWithoutReplacing(int from, const std::string& name, int to, const std::string& target) {
    if (::renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // A file system without that rename: a hard link cannot replace anything either.
    if (::linkat(from, name.c_str(), to, target.c_str(), 0) == 0) {
        ::unlinkat(from, name.c_str(), 0);
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
    // Nor links: the name is tested just before the rename.
    struct stat st;
    if (::fstatat(to, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(from, name.c_str(), to, target.c_str()) == 0;
}

}  // namespace

std::wstring WorkFolder::OutputPath() const { return kivm::FromUTF8ExW(folder + "/" + outputName); }

ConversionWorkFolders::ConversionWorkFolders(const std::wstring& record) : record_(kivm::ToUTF8Ex(record)) {}

WorkFolder ConversionWorkFolders::Make(const std::wstring& outputPath) {
    std::string offline, name;
    Split(kivm::ToUTF8Ex(outputPath), offline, name);
    UniqueFd parent = OpenFolder(offline);
    if (!parent.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw std::runtime_error("The offline folder is a symbolic link or no folder: " + offline +
                                     "; conversions are written only into a folder of its own");
        throw std::runtime_error("The offline folder cannot be opened: " + offline + ": " + ErrnoText(errno));
    }
    WorkFolder work;
    work.outputName = name;
    std::string folderName;
    for (int tries = 0; work.Empty(); ++tries) {
        folderName = kWorkPrefix + numstr::ToStr(get_rand_num64(), 16, 16);
        if (::mkdirat(parent.get(), folderName.c_str(), 0700) == 0) {
            work.folder = offline + "/" + folderName;
        } else if (errno != EEXIST || tries >= 16) {
            throw std::runtime_error("A work folder for the conversion cannot be made in " + offline + ": " +
                                     ErrnoText(errno));
        }
    }
    struct stat st;
    if (::fstatat(parent.get(), folderName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        ::unlinkat(parent.get(), folderName.c_str(), AT_REMOVEDIR);
        throw std::runtime_error("The conversion's work folder cannot be read: " + ErrnoText(code));
    }
    work.device = st.st_dev;
    work.inode = st.st_ino;
    // Recorded before ffmpeg writes a byte: whatever happens next, the next start knows it is ours.
    std::list<WorkFolder> folders = ReadRecord();
    folders.push_back(work);
    std::string problem;
    if (!WriteRecord(folders, problem)) {
        ::unlinkat(parent.get(), folderName.c_str(), AT_REMOVEDIR);
        throw std::runtime_error("The record of unfinished conversions cannot be written: " + problem);
    }
    return work;
}

uint64_t ConversionWorkFolders::Publish(const WorkFolder& work, const std::wstring& base, uint64_t suffix) {
    std::string offline, name, workParent, workName;
    Split(kivm::ToUTF8Ex(base), offline, name);
    Split(work.folder, workParent, workName);
    UniqueFd parent = OpenFolder(offline);
    if (!parent.valid())
        throw std::runtime_error("The offline folder cannot be opened: " + offline + ": " + ErrnoText(errno));
    std::string why;
    UniqueFd dir = OpenWorkFolder(parent.get(), work, workName, why);
    if (!dir.valid()) throw std::runtime_error("The conversion's work folder is gone: " + work.folder + " " + why);
    for (uint64_t tries = 0; tries < kMaxPublishTries; ++tries, ++suffix) {
        const std::string target = suffix == 0 ? name : name + "." + numstr::ToStr(suffix);
        if (MoveWithoutReplacing(dir.get(), work.outputName, parent.get(), target)) {
            if (tries > 0) KIV_LOG("NOTE: a file took the conversion's name meanwhile; it is kept as " + target);
            dir.reset();
            parent.reset();
            Remove(work);
            return suffix;
        }
        if (errno != EEXIST)
            throw std::runtime_error("The finished conversion cannot be moved to " + offline + "/" + target + ": " +
                                     ErrnoText(errno));
    }
    throw std::runtime_error("The finished conversion finds no free name beside " + offline + "/" + name);
}

bool ConversionWorkFolders::Remove(const WorkFolder& work) {
    std::string offline, name;
    Split(work.folder, offline, name);
    bool ownFilesStay = false;
    std::string why;
    UniqueFd parent = OpenFolder(offline);
    UniqueFd dir;
    if (!parent.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) why = "the offline folder is a symbolic link or no folder now";
        else if (errno != ENOENT) why = ErrnoText(errno);
    } else {
        dir = OpenWorkFolder(parent.get(), work, name, why);
    }
    if (dir.valid()) {
        // Only the files the queue writes go; anything else put there keeps the folder.
        UniqueFd listing(::dup(dir.get()));
        DIR* entries = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
        if (entries) listing.release();
        while (dirent* entry = entries ? ::readdir(entries) : nullptr) {
            const std::string file = entry->d_name;
            if (!IsQueueFile(file, work.outputName)) continue;
            struct stat st;
            if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlinkat(dir.get(), file.c_str(), 0) != 0) {
                ownFilesStay = true;
                KIV_LOG("Deletion of failed conversion failed: " + work.folder + "/" + file + ": " + ErrnoText(errno));
            }
        }
        if (entries) ::closedir(entries);
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
            KIV_LOG("The conversion's work folder " + work.folder + " stays: " +
                    (errno == ENOTEMPTY || errno == EEXIST ? std::string("it holds files the server did not write")
                                                           : ErrnoText(errno)));
    } else if (!why.empty()) {
        KIV_LOG("The conversion's work folder " + work.folder + " is left alone: " + why);
    }
    // A folder that is gone, or is no longer ours, is forgotten; one whose files could not go is tried
    // again at the next start.
    if (!ownFilesStay) Forget(work);
    return !ownFilesStay;
}

void ConversionWorkFolders::RemoveLeftovers() {
    const std::list<WorkFolder> folders = ReadRecord();
    for (const WorkFolder& work : folders) {
        struct stat st;
        const bool there = ::lstat(work.folder.c_str(), &st) == 0;
        if (Remove(work) && there) KIV_LOG("Removed what an unfinished conversion left: " + work.folder);
    }
}

void ConversionWorkFolders::Forget(const WorkFolder& work) {
    std::list<WorkFolder> folders = ReadRecord();
    const size_t before = folders.size();
    folders.remove_if([&work](const WorkFolder& other) {
        return other.folder == work.folder && other.device == work.device && other.inode == work.inode;
    });
    if (folders.size() == before) return;
    std::string problem;
    if (!WriteRecord(folders, problem))
        KIV_LOG("WARNING: the record of unfinished conversions could not be updated: " + problem);
}

// One line per folder: device, inode, then the folder's path and the output's name, each in hexadecimal
// (a path may hold any byte but "/" and NUL).
std::list<WorkFolder> ConversionWorkFolders::ReadRecord() const {
    std::list<WorkFolder> folders;
    FILE* file = ::fopen(record_.c_str(), "re");
    if (!file) return folders;
    char line[4096 * 2 + 600];
    while (::fgets(line, sizeof line, file)) {
        std::istringstream fields(line);
        WorkFolder work;
        std::string folderHex, nameHex;
        if (!(fields >> work.device >> work.inode >> folderHex >> nameHex)) continue;
        if (!FromHex(folderHex, work.folder) || !FromHex(nameHex, work.outputName) || work.folder.empty()) continue;
        folders.push_back(work);
    }
    ::fclose(file);
    return folders;
}

bool ConversionWorkFolders::WriteRecord(const std::list<WorkFolder>& folders, std::string& problem) const {
    if (folders.empty()) {
        if (::unlink(record_.c_str()) == 0 || errno == ENOENT) return true;
        problem = "removing " + record_ + ": " + ErrnoText(errno);
        return false;
    }
    std::string text;
    for (const WorkFolder& work : folders)
        text += std::to_string(work.device) + " " + std::to_string(work.inode) + " " + Hex(work.folder) + " " +
                Hex(work.outputName) + "\n";
    PrivateFileError error;
    if (ReplacePrivateFile(record_, text, error)) return true;
    problem = error.text;
    return false;
}
