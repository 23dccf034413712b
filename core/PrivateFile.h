// Files that only their owner may read (mode 0600): state.xml, which holds every authorised device id
// (each one a device's whole credential), and the offline queue's record of its work folders.
#pragma once

#include <string>

struct PrivateFileError {
    enum Step { None, Create, Write, Rename };
    Step step = None;
    // Which file failed and why ("writing /x/state.xml.tmp: No space left on device").
    std::string text;
};

// Replaces path with bytes at once: the bytes go to path + ".tmp", made afresh with mode 0600 (a file
// or link already there is removed first, never written through), synced to the disk and renamed over
// path. False when a step fails: path is then as it was, the temporary file is gone, and error says
// which step failed and why.
bool ReplacePrivateFile(const std::string& path, const std::string& bytes, PrivateFileError& error);

// Takes group and other permissions off the file at path (a link is not followed); true when the file
// is its owner's alone afterwards.
bool NarrowToOwner(const std::string& path);
