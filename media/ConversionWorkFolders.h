// Where the offline queue writes a conversion until it is finished: a folder of its own inside the
// offline folder, and a record of such folders in the data folder. Only a finished conversion leaves
// its folder, moved to its name in the offline folder without ever replacing a file; a start after a
// crash removes, from the folders the record names and nowhere else, what the queue wrote there. The
// user's own files in the offline folder, whatever their names, are never touched, nor is anything
// reached through a symbolic link.
#pragma once

#include <cstdint>
#include <list>
#include <string>

// One conversion's work folder.
struct WorkFolder {
    std::string folder;      // its path (the file system's bytes)
    std::string outputName;  // the file ffmpeg writes in it: the finished conversion's name
    uint64_t device = 0;     // the folder as made, so that a folder put in its place later is not taken for it
    uint64_t inode = 0;

    bool Empty() const { return folder.empty(); }
    // Where ffmpeg writes the conversion.
    std::wstring OutputPath() const;
};

class ConversionWorkFolders {
public:
    // record: the file that lists the work folders in use (in the data folder, readable by its owner only).
    explicit ConversionWorkFolders(const std::wstring& record);

    // Makes a work folder for the conversion that is to end as outputPath (a file of the offline folder)
    // and records it before anything is written in it. Throws std::runtime_error when the offline folder
    // is a link or no folder, or the folder cannot be made or recorded.
    WorkFolder Make(const std::wstring& outputPath);

    // Moves the finished output out of its work folder to base, or to base + "." + suffix when suffix is
    // above 0; a name taken meanwhile is never replaced: the next suffix is tried instead. Then removes
    // the work folder. Returns the suffix used; throws std::runtime_error when the output cannot be moved.
    uint64_t Publish(const WorkFolder& work, const std::wstring& base, uint64_t suffix);

    // Removes what the queue wrote in the work folder (the output and ffmpeg's logs), the folder and its
    // record. False, logged, when something of the queue's own stays.
    bool Remove(const WorkFolder& work);

    // Removes every work folder that the record names: what a run that did not live to finish its
    // conversion left. Called before the queue runs; failures are logged.
    void RemoveLeftovers();

private:
    std::list<WorkFolder> ReadRecord() const;
    bool WriteRecord(const std::list<WorkFolder>& folders, std::string& problem) const;
    void Forget(const WorkFolder& work);

    std::string record_;
};
