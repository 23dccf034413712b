/*
 * Holds the shared helpers behind several components: extension tests, fitting a picture's shape
 * into a box with centring offsets, a longest-common-prefix search over a set of strings, and the
 * clean-up of stream folders. For fitting, both fit functions round the source and box shapes to
 * thousandths and compare them. A wider shape fills the box's width, a taller one fills its
 * height, and an equal or unusable one fills the whole box. For clean-up, CleanCacheFolder hands
 * the state's cache folder to CleanFolder. CleanFolder takes a full listing first, then recurses
 * into each hex-named folder that holds the marker file, emptying it and removing it.
 */
#include "core/Util.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <vector>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include "core/FileMaker.h"
#include "core/IState.h"
#include "core/Log.h"
#include "kivlib/KivFileFinder.h"
#include "kivlib/kiv_fs.h"
#include "kivlib/kiv_text.h"

const wchar_t* const kStreamFolderMarker = L".calvoro-stream";

namespace {

// The last dot is searched in the whole path, not just its file name, so "/clips.old/movie" yields
// "old/movie", which matches no extension.
bool HasExtensionIn(const std::wstring& path, const std::set<std::wstring>& extensions) {
    const std::wstring::size_type dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    const std::wstring extension = kivm::str_conv(kivm::str_tolower(kivm::str_conv(path.substr(dot + 1))));
    return extensions.count(extension) != 0;
}

// The result for zero sizes, an unusable ratio, and shapes equal to the thousandth: the picture
// fills the box with no offsets.
void WholeBox(uint32_t& width, uint32_t& height, uint32_t& top, uint32_t& left, uint32_t boxWidth,
              uint32_t boxHeight) {
    width = boxWidth;
    height = boxHeight;
    top = 0;
    left = 0;
}

// A shape as thousandths of width / height, rounded; near-equal shapes compare equal.
double Thousandths(double ratio) { return std::floor(ratio * 1000.0 + 0.5); }

// Built once, on the first call. Only lower-case hex digits match, so a folder named "AB12" is
// never taken for a stream folder.
const boost::regex& StreamFolderName() {
    static const boost::regex pattern("^([a-f0-9]+)$", boost::regex::perl);
    return pattern;
}

// A snapshot of one listing entry, so the whole listing exists before anything in the folder is
// deleted or reordered.
struct FolderItem {
    std::wstring name;
    bool isDirectory;
    bool isLink;
};

// An empty list when the factory gives no finder, so the clean-up of that folder does nothing.
std::vector<FolderItem> ListFolder(const std::wstring& folder, IKivFileFinderFactory* finders) {
    std::vector<FolderItem> items;
    boost::shared_ptr<IKivFileFinder> finder = finders->CreateFinder();
    if (!finder) return items;
    for (boost::shared_ptr<IFileFindEntry> entry = finder->StartFileFind(folder); entry;
         entry = finder->ContinueFileFind()) {
        items.push_back(FolderItem{entry->GetName(), entry->IsDirectory(), entry->IsLink()});
    }
    return items;
}

// Both tests must pass: a hex name alone is not enough to make a folder the server's own.
bool IsStreamFolder(const std::wstring& path, const std::wstring& name, IFileMaker* files) {
    return boost::regex_match(kivm::str_conv(name), StreamFolderName()) &&
           files->Exists(path + L"/" + kStreamFolderMarker);
}

}  // namespace

bool IsVideoFile(const std::wstring& path, const std::set<std::wstring>& extensions) {
    return HasExtensionIn(path, extensions);
}

bool IsSubtitleFile(const std::wstring& path, const std::set<std::wstring>& extensions) {
    return HasExtensionIn(path, extensions);
}

// A fitted side of a thin box still has a pixel: a picture of width or height 0 cannot be made. The
// value never exceeds the box side it was fitted into.
namespace {
// Truncates toward zero: 0.6 gives 1, and 2.9 gives 2.
uint32_t AtLeastOne(double side) { return side < 1.0 ? 1u : static_cast<uint32_t>(side); }
uint32_t AtLeastOne(uint64_t side) { return side < 1 ? 1u : static_cast<uint32_t>(side); }
}  // namespace

bool FitToBox(uint32_t& width, uint32_t& height, uint32_t& top, uint32_t& left, uint32_t boxWidth,
              uint32_t boxHeight, uint32_t sourceWidth, uint32_t sourceHeight) {
    if (boxWidth == 0 || boxHeight == 0 || sourceWidth == 0 || sourceHeight == 0) {
        WholeBox(width, height, top, left, boxWidth, boxHeight);
        return true;
    }
    const double source = Thousandths(static_cast<double>(sourceWidth) / sourceHeight);
    const double box = Thousandths(static_cast<double>(boxWidth) / boxHeight);
    if (source > box) {  // wider than the box: full width, centred vertically
        width = boxWidth;
        // The product is taken in 64 bits, since 70000 x 70000 would wrap in 32 bits. For a
        // 1920x1080 source in a 640x480 box, this gives height 640*1080/1920 = 360, so top is
        // (480-360)/2 = 60.
        height = AtLeastOne(static_cast<uint64_t>(boxWidth) * sourceHeight / sourceWidth);
        top = (boxHeight - height) / 2;
        left = 0;
    } else if (box > source) {  // taller than the box: full height, centred horizontally
        height = boxHeight;
        width = AtLeastOne(static_cast<uint64_t>(boxHeight) * sourceWidth / sourceHeight);
        left = (boxWidth - width) / 2;
        top = 0;
    } else {
        WholeBox(width, height, top, left, boxWidth, boxHeight);
    }
    return true;
}

bool FitToBoxByRatio(uint32_t& width, uint32_t& height, uint32_t& top, uint32_t& left, uint32_t boxWidth,
                     uint32_t boxHeight, double sourceRatio) {
    // The negated test also rejects NaN, which fails every comparison, along with 0 and negative
    // ratios.
    if (boxWidth == 0 || boxHeight == 0 || !(sourceRatio > 0.0) || !std::isfinite(sourceRatio)) {
        WholeBox(width, height, top, left, boxWidth, boxHeight);
        return true;
    }
    const double source = Thousandths(sourceRatio);
    const double box = Thousandths(static_cast<double>(boxWidth) / boxHeight);
    if (source > box) {
        width = boxWidth;
        height = AtLeastOne(boxWidth / sourceRatio);
        top = (boxHeight - height) / 2;
        left = 0;
    } else if (box > source) {
        height = boxHeight;
        width = AtLeastOne(boxHeight * sourceRatio);
        left = (boxWidth - width) / 2;
        top = 0;
    } else {
        WholeBox(width, height, top, left, boxWidth, boxHeight);
    }
    return true;
}

// Candidates are visited in the set's sorted order and only a strictly longer match replaces the
// best. For example, {"abc", "abd"} against "abx" both share 2 bytes, so "abc" is returned.
std::string FindLongestCommonPrefix(const std::set<std::string>& candidates, const std::string& text) {
    std::string best;
    size_t bestCount = 0;
    for (const std::string& candidate : candidates) {
        const size_t limit = std::min(candidate.size(), text.size());
        size_t count = 0;
        while (count < limit && candidate[count] == text[count]) ++count;
        if (count > bestCount) {
            bestCount = count;
            best = candidate;
        }
    }
    return best;
}

void CleanFolder(const std::wstring& folder, IKivFileFinderFactory* finders, IFileMaker* files, bool deleteFiles) {
    std::vector<FolderItem> items = ListFolder(folder, finders);
    // The marker goes last, so a clean-up cut short leaves a folder that the next one still recognises.
    std::stable_partition(items.begin(), items.end(),
                          [](const FolderItem& item) { return item.name != kStreamFolderMarker; });
    // Set once any subfolder is kept. Because the marker is moved to the end of the list, this
    // flag is final by the time the marker comes up.
    bool keptFolder = false;
    for (const FolderItem& item : items) {
        const std::wstring path = folder + L"/" + item.name;
        if (item.isLink) {
            // Never followed; inside a stream folder the link itself goes, never what it points to.
            if (deleteFiles) files->DeleteFile(path);
        } else if (item.isDirectory) {
            // Inside a stream folder, deleteFiles is true, so its plain files go before the folder
            // itself is removed.
            if (IsStreamFolder(path, item.name, files)) {
                CleanFolder(path, finders, files, true);
                files->RemoveDirectory(path);
            } else {
                keptFolder = true;
            }
        } else if (deleteFiles && !(keptFolder && item.name == kStreamFolderMarker)) {
            // A folder that cannot go keeps its marker, so it stays recognised as the server's own.
            files->DeleteFile(path);
        }
    }
}

void CleanCacheFolder(IState* state, IKivFileFinderFactory* finders, IFileMaker* files) {
    if (!state || !finders || !files) {
        KIV_LOG("WARNING: cache clean-up skipped: no state, finder factory or file service");
        return;
    }
    try {
        // With deleteFiles false, plain files at the top of the cache folder stay: only the marked
        // hex-named folders go. Only std::exception is caught and logged here.
        CleanFolder(state->GetCacheFolder(), finders, files, false);
    } catch (const std::exception& e) {
        KIV_LOG(e.what());
    }
}
