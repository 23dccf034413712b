// The state store: its lock, its factory, the folders, the preferences and the finished conversions.
#include "core/State.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/Log.h"
#include "core/StateText.h"
#include "kivlib/PosixFd.h"
#include "kivlib/kiv_fs.h"
#include "kivlib/kiv_text.h"

namespace statetext {

// Values go into the store in the form kivm::ToXmlText gives them, wide and UTF-8 alike, so a
// getter returns that form rather than the text a setter was given.
std::wstring Stored(const std::wstring& text) { return kivm::ToXmlText(text); }

std::string Stored(const std::string& text) { return kivm::ToXmlText(text); }

}  // namespace statetext

State::State() = default;

// Makes or finds the per-user folder "Calvoro" and builds the store there; an empty pointer when
// the folder cannot be had.
boost::shared_ptr<State> State::GetInstance() {
    std::wstring dataFolder;
    if (!kivm::create_user_data_folder(dataFolder, L"Calvoro")) return boost::shared_ptr<State>();
    return GetInstance(dataFolder);
}

boost::shared_ptr<State> State::GetInstance(const std::wstring& dataFolder) {
    // The store ends through KivDeleter::deleter rather than a plain delete, since its destructor
    // is private.
    boost::shared_ptr<State> state(new State, KivDeleter::deleter());
    state->mutex_ = KivThreadMutex::GetInstance();
    state->saveMutex_ = KivThreadMutex::GetInstance();
    // Both locks are needed: the store's own for every field, and the save lock that serialises
    // whole saves.
    if (!state->mutex_ || !state->saveMutex_) return boost::shared_ptr<State>();
    if (!kiv_mkdir(kivm::str_conv(dataFolder))) return boost::shared_ptr<State>();
    // This has to be set before the default cache folder is chosen, because that folder is derived
    // from it.
    state->dataFolder_ = dataFolder;
    try {
        // Its only throw is a cache folder that cannot be made; that failure is logged and ends
        // the whole construction with an empty pointer.
        state->SetDefaultCacheFolder();
    } catch (const std::exception& e) {
        KIV_LOG(e.what());
        return boost::shared_ptr<State>();
    }
    return state;
}

// ---- data and cache folders

std::wstring State::GetDataFolder() { return Read(dataFolder_); }

std::wstring State::GetCacheFolder() { return Read(cacheFolder_); }

// For callers already holding the lock: it throws while the lock is still held, and cacheFolder_
// keeps its old value on failure.
void State::ApplyCacheFolder(const std::wstring& path) {
    if (!kiv_mkdir(kivm::str_conv(path))) throw std::runtime_error("Unable to create desired cache folder");
    cacheFolder_ = path;
}

void State::SetCacheFolder(const std::wstring& path) {
    // The folder is made under the lock, so a concurrent reader never sees a cache folder that
    // does not exist yet.
    bool made = false;
    {
        KivLock lock(*mutex_);
        made = kiv_mkdir(kivm::str_conv(path));
        if (made) cacheFolder_ = path;
    }
    // Thrown only once the lock is free again.
    if (!made) throw std::runtime_error("Unable to create desired cache folder");
}

void State::SetDefaultCacheFolder() {
    // The data folder is read under one hold of the lock and the cache folder set under another,
    // so neither call runs inside the other. For a data folder "/d" this gives "/d/cache".
    SetCacheFolder(GetDataFolder() + L"/cache");
}

bool State::IsDefaultCacheFolder() {
    KivLock lock(*mutex_);
    // Both fields are read under one hold of the lock. The comparison is exact, so "/d/cache/"
    // does not count as the default.
    return cacheFolder_ == dataFolder_ + L"/cache";
}

// ---- preferences

uint32_t State::GetHttpPort() { return Read(httpPort_); }

void State::SetHttpPort(uint32_t port) { Write(httpPort_, port); }

void State::ResetHttpPort() { SetHttpPort(kDefaultHttpPort); }

bool State::IsDefaultHttpPort() { return GetHttpPort() == kDefaultHttpPort; }

bool State::GetExternalAccess() { return Read(externalAccess_); }

void State::SetExternalAccess(bool on) { Write(externalAccess_, on); }

std::wstring State::GetLookupName() { return Read(lookupName_); }

// The name is stored escaped, so GetLookupName returns the escaped form.
void State::SetLookupName(const std::wstring& name) { Write(lookupName_, statetext::Stored(name)); }

bool State::GetUpnpEnabled() { return Read(upnpEnabled_); }

void State::SetUpnpEnabled(bool on) { Write(upnpEnabled_, on); }

bool State::GetStartAtLogin() { return Read(startAtLogin_); }

void State::SetStartAtLogin(bool on) { Write(startAtLogin_, on); }

bool State::GetDoNotShowBonjourLink() { return Read(doNotShowBonjourLink_); }

void State::SetDoNotShowBonjourLink(bool on) { Write(doNotShowBonjourLink_, on); }

uint32_t State::GetSDCorePercent() { return Read(sdCorePercent_); }

void State::SetSDCorePercent(uint32_t percent) { Write(sdCorePercent_, percent); }

uint32_t State::GetHDCorePercent() { return Read(hdCorePercent_); }

void State::SetHDCorePercent(uint32_t percent) { Write(hdCorePercent_, percent); }

uint32_t State::GetCCorePercent() { return Read(cCorePercent_); }

void State::SetCCorePercent(uint32_t percent) { Write(cCorePercent_, percent); }

bool State::GetShowAllConversions() { return Read(showAllConversions_); }

void State::SetShowAllConversions(bool on) { Write(showAllConversions_, on); }

// ---- run-time values

int State::GetExternalPort() { return Read(externalPort_); }

void State::SetExternalPort(int port) { Write(externalPort_, port); }

void State::SetCheckExternalAccessFlag(bool raised) { Write(checkExternalAccess_, raised); }

bool State::GetCheckExternalAccessFlag() { return Read(checkExternalAccess_); }

int State::GetCpuCount() { return Read(cpuCount_); }

void State::CountProcessors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, and anything under 2 becomes 1: -1 and 0 give 1, while 8
    // stays 8.
    const int count = online < 2 ? 1 : static_cast<int>(online);
    Write(cpuCount_, count);
    KIV_LOG("CPU Count " + numstr::ToStr(static_cast<int32_t>(count), 10, 0));
}

// ---- finished conversions

std::list<FinishedConversion> State::GetFinishedConversions() { return Read(finishedConversions_); }

// The caller holds the lock. Each text field is escaped as it is stored, and the byte count is
// copied unchanged.
void State::AppendFinishedConversion(const FinishedConversion& conversion) {
    FinishedConversion stored;
    stored.FilePath = statetext::Stored(conversion.FilePath);
    stored.ClientIdentifier = statetext::Stored(conversion.ClientIdentifier);
    stored.SrcVirtualPath = statetext::Stored(conversion.SrcVirtualPath);
    stored.DstVirtualPath = statetext::Stored(conversion.DstVirtualPath);
    stored.TotalBytes = conversion.TotalBytes;
    finishedConversions_.push_back(stored);
}

// Appends only; the list reaches state.xml at the next save.
void State::AddFinishedConversion(const FinishedConversion& conversion) {
    KivLock lock(*mutex_);
    AppendFinishedConversion(conversion);
}

void State::DeleteConversionFile(const std::wstring& path) {
    const std::string file = kivm::ToUTF8Ex(path);
    const size_t slash = file.rfind('/');
    // A path with no slash, such as "a.mp4", or one ending in a slash, such as "/x/", names no
    // file to remove.
    if (slash == std::string::npos || slash + 1 == file.size()) {
        KIV_LOG("WARNING: a finished conversion names no file: " + kivm::ToValidUtf8(file));
        return;
    }
    // For "/a.mp4" the folder is "/" and the name is "a.mp4".
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = file.substr(slash + 1);
    const auto notDeleted = [&file](const std::string& why) {
        KIV_LOG("WARNING: the converted file " + kivm::ToValidUtf8(file) + " was not deleted: " + why);
    };
    // Its folder is opened without following a link, and the file is removed from that very folder.
    kivposix::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        // A missing folder means the file is gone as well, so ENOENT is left unlogged.
        if (errno == ELOOP || errno == ENOTDIR) notDeleted("its folder is a symbolic link or no folder");
        else if (errno != ENOENT) notDeleted(kivposix::ErrnoText(errno));
        return;
    }
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW this inspects the entry itself; a link is not followed to its
    // target.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) notDeleted(kivposix::ErrnoText(errno));  // already gone: nothing to do
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        notDeleted("it is not a file the server wrote (a link, a folder or a device)");
        return;
    }
    // Removal is relative to the folder descriptor, so it acts on the folder that was opened and
    // checked even if the path is renamed in between.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) notDeleted(kivposix::ErrnoText(errno));
}
