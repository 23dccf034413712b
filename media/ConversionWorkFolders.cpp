#include "media/ConversionWorkFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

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

int64_t ModifiedNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The files that finished conversions name: their paths as written, and the files themselves (device
// and inode, through a link and of the link), so that a file is known by any of its names.
struct ListedFiles {
    std::set<std::string> paths;
    std::set<std::pair<uint64_t, uint64_t>> files;

    explicit ListedFiles(const std::list<std::wstring>& listed) {
        for (const std::wstring& wide : listed) {
            const std::string path = kivm::ToUTF8Ex(wide);
            paths.insert(path);
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
            if (::stat(path.c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
        }
    }
    bool Names(const std::string& path, const struct stat& st) const {
        return paths.count(path) || files.count({st.st_dev, st.st_ino});
    }
};

}  // namespace

std::wstring WorkFolder::OutputPath() const { return kivm::FromUTF8ExW(folder + "/" + outputName); }

ConversionWorkFolders::ConversionWorkFolders(const std::wstring& record, Publishing publishing)
    : record_(kivm::ToUTF8Ex(record)), publishing_(publishing) {}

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

uint64_t ConversionWorkFolders::Publish(WorkFolder& work, const std::wstring& base, uint64_t suffix) {
    std::string offline, name, workParent, workName;
    Split(kivm::ToUTF8Ex(base), offline, name);
    Split(work.folder, workParent, workName);
    UniqueFd parent = OpenFolder(offline);
    if (!parent.valid())
        throw std::runtime_error("The offline folder cannot be opened: " + offline + ": " + ErrnoText(errno));
    std::string why;
    UniqueFd dir = OpenWorkFolder(parent.get(), work, workName, why);
    if (!dir.valid()) throw std::runtime_error("The conversion's work folder is gone: " + work.folder + " " + why);
    struct stat output;
    if (::fstatat(dir.get(), work.outputName.c_str(), &output, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(output.st_mode))
        throw std::runtime_error("The conversion left no output file: " + work.folder + "/" + work.outputName);
    bool linking = publishing_ == Publishing::Linked;
    for (uint64_t tries = 0; tries < kMaxPublishTries; ++tries, ++suffix) {
        const std::string target = suffix == 0 ? name : name + "." + numstr::ToStr(suffix);
        struct stat taken;
        if (::fstatat(parent.get(), target.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT)
            throw std::runtime_error("The finished conversion cannot take the name " + offline + "/" + target + ": " +
                                     ErrnoText(errno));
        bool done = false;
        if (linking) {
            // A second name: the work folder keeps the first, so until the work folder goes the file is
            // known for ours by its inode, which no other file can have meanwhile.
            done = ::linkat(dir.get(), work.outputName.c_str(), parent.get(), target.c_str(), 0) == 0;
            if (!done && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTSUP)) linking = false;
        }
        if (!done && !linking) {
            // No hard links here: what the file is goes into the record before it moves.
            work.movedTo = target;
            work.fileDevice = output.st_dev;
            work.fileInode = output.st_ino;
            work.fileSize = static_cast<uint64_t>(output.st_size);
            work.fileModifiedNs = ModifiedNs(output);
            RecordMove(work);
            done = MoveWithoutReplacing(dir.get(), work.outputName, parent.get(), target);
        }
        if (done) {
            if (tries > 0) KIV_LOG("NOTE: a file took the conversion's name meanwhile; it is kept as " + target);
            return suffix;
        }
        if (errno != EEXIST)
            throw std::runtime_error("The finished conversion cannot take the name " + offline + "/" + target + ": " +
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

void ConversionWorkFolders::RemoveLeftovers(const std::list<std::wstring>* listed) {
    const std::list<WorkFolder> folders = ReadRecord();
    for (const WorkFolder& work : folders) {
        // A published file that must go but cannot keeps its work folder and record for the next start.
        if (!RemoveUnlisted(work, listed)) continue;
        struct stat st;
        const bool there = ::lstat(work.folder.c_str(), &st) == 0;
        if (Remove(work) && there) KIV_LOG("Removed what an unfinished conversion left: " + work.folder);
    }
}

bool ConversionWorkFolders::RemoveUnlisted(const WorkFolder& work, const std::list<std::wstring>* listed) {
    std::string offline, workName;
    Split(work.folder, offline, workName);
    UniqueFd parent = OpenFolder(offline);
    if (!parent.valid()) return true;  // nothing is removed through a link; Remove says why
    // The published file's names in the offline folder: those of the output the work folder still holds
    // (a hard link), or the name it was moved to while it is still the very file that moved.
    std::vector<std::pair<std::string, struct stat>> published;
    std::string why;
    UniqueFd dir = OpenWorkFolder(parent.get(), work, workName, why);
    struct stat output;
    if (dir.valid() && ::fstatat(dir.get(), work.outputName.c_str(), &output, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(output.st_mode) && output.st_nlink > 1) {
        UniqueFd listing(::dup(parent.get()));
        DIR* entries = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
        if (entries) listing.release();
        while (dirent* entry = entries ? ::readdir(entries) : nullptr) {
            const std::string name = entry->d_name;
            struct stat st;
            if (name == "." || name == ".." || name == workName) continue;
            if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_dev == output.st_dev && st.st_ino == output.st_ino) published.push_back({name, st});
        }
        if (entries) ::closedir(entries);
    }
    struct stat moved;
    if (!work.movedTo.empty() && ::fstatat(parent.get(), work.movedTo.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(moved.st_mode) && moved.st_dev == work.fileDevice && moved.st_ino == work.fileInode &&
        static_cast<uint64_t>(moved.st_size) == work.fileSize && ModifiedNs(moved) == work.fileModifiedNs) {
        bool known = false;
        for (const auto& name : published) known = known || name.first == work.movedTo;
        if (!known) published.push_back({work.movedTo, moved});
    }
    if (published.empty()) return true;
    if (!listed) {
        for (const auto& name : published)
            KIV_LOG("NOTE: the state could not be read, so " + offline + "/" + name.first +
                    " stays, though it may be a finished conversion that was never saved");
        return true;
    }
    const ListedFiles saved(*listed);
    bool gone = true;
    for (const auto& name : published) {
        const std::string path = offline + "/" + name.first;
        if (saved.Names(path, name.second)) continue;
        if (::unlinkat(parent.get(), name.first.c_str(), 0) == 0) {
            KIV_LOG("Removed a finished conversion that the state never saved: " + path);
        } else {
            gone = false;
            KIV_LOG("WARNING: a finished conversion that the state never saved could not be removed: " + path + ": " +
                    ErrnoText(errno));
        }
    }
    return gone;
}

void ConversionWorkFolders::RecordMove(const WorkFolder& work) {
    std::list<WorkFolder> folders = ReadRecord();
    bool found = false;
    for (WorkFolder& other : folders) {
        if (other.folder != work.folder || other.device != work.device || other.inode != work.inode) continue;
        other = work;
        found = true;
    }
    if (!found) folders.push_back(work);
    std::string problem;
    if (!WriteRecord(folders, problem))
        throw std::runtime_error("The record of unfinished conversions cannot be written: " + problem);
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
// (a path may hold any byte but "/" and NUL); for an output moved out, then the name it took (also in
// hexadecimal) and the file's device, inode, size and modification time in nanoseconds.
std::list<WorkFolder> ConversionWorkFolders::ReadRecord() const {
    std::list<WorkFolder> folders;
    FILE* file = ::fopen(record_.c_str(), "re");
    if (!file) return folders;
    char* buffer = nullptr;
    size_t capacity = 0;
    while (::getline(&buffer, &capacity, file) > 0) {
        std::istringstream fields(buffer);
        WorkFolder work;
        std::string folderHex, nameHex, movedHex;
        if (!(fields >> work.device >> work.inode >> folderHex >> nameHex)) continue;
        if (!FromHex(folderHex, work.folder) || !FromHex(nameHex, work.outputName) || work.folder.empty()) continue;
        WorkFolder moved = work;
        if (fields >> movedHex >> moved.fileDevice >> moved.fileInode >> moved.fileSize >> moved.fileModifiedNs &&
            FromHex(movedHex, moved.movedTo) && !moved.movedTo.empty() &&
            moved.movedTo.find('/') == std::string::npos)
            work = moved;
        folders.push_back(work);
    }
    ::free(buffer);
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
    for (const WorkFolder& work : folders) {
        text += std::to_string(work.device) + " " + std::to_string(work.inode) + " " + Hex(work.folder) + " " +
                Hex(work.outputName);
        if (!work.movedTo.empty())
            text += " " + Hex(work.movedTo) + " " + std::to_string(work.fileDevice) + " " +
                    std::to_string(work.fileInode) + " " + std::to_string(work.fileSize) + " " +
                    std::to_string(work.fileModifiedNs);
        text += "\n";
    }
    PrivateFileError error;
    if (ReplacePrivateFile(record_, text, error)) return true;
    problem = error.text;
    return false;
}
