// Where the offline queue writes a conversion until it is finished: a folder of its own inside the
// offline folder, and a record of such folders in the data folder. Only a finished conversion leaves
// its folder, under its name in the offline folder without ever replacing a file; its record entry
// stays until the state store has saved the finished conversion, so that a start after a crash removes,
// from the folders the record names and nowhere else, what the queue wrote there, and a finished file
// that no saved state lists. The user's own files in the offline folder, whatever their names, are never
// touched, nor is anything reached through a symbolic link.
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
    // Set when the finished output was moved out (on a file system without hard links): its name in the
    // offline folder and the file as it was then, so that a start tells it from a file put there since.
    std::string movedTo;
    uint64_t fileDevice = 0, fileInode = 0, fileSize = 0;
    int64_t fileModifiedNs = 0;

    bool Empty() const { return folder.empty(); }
    // Where ffmpeg writes the conversion.
    std::wstring OutputPath() const;
};

class ConversionWorkFolders {
public:
    // How a finished output takes its name: as a second name of the file (a hard link) while the work
    // folder keeps the first, or, where the file system has no hard links, moved out. Tests choose Moved.
    enum class Publishing { Linked, Moved };

    // record: the file that lists the work folders in use (in the data folder, readable by its owner only).
    explicit ConversionWorkFolders(const std::wstring& record, Publishing publishing = Publishing::Linked);

    // Makes a work folder for the conversion that is to end as outputPath (a file of the offline folder)
    // and records it before anything is written in it. Throws std::runtime_error when the offline folder
    // is a link or no folder, or the folder cannot be made or recorded.
    WorkFolder Make(const std::wstring& outputPath);

    // Gives the finished output (a regular file) the name base, or base + "." + suffix when suffix is
    // above 0; a name taken meanwhile is never replaced: the next suffix is tried instead. Returns the
    // suffix used; throws std::runtime_error when the output cannot be published. The work folder and
    // its record entry stay: once the finished conversion is saved, Remove(work) lets them go; until
    // then a start removes the published file unless the saved state lists it. work learns where a
    // moved output went.
    uint64_t Publish(WorkFolder& work, const std::wstring& base, uint64_t suffix);

    // Removes what the queue wrote in the work folder (the output and ffmpeg's logs), the folder and its
    // record. False, logged, when something of the queue's own stays. A published file keeps its name.
    bool Remove(const WorkFolder& work);

    // Removes every work folder that the record names: what a run that did not live to finish its
    // conversion left, and a published file that no finished conversion of listed names (the same file,
    // by its path or through any other of its names). listed is null when the state could not be read:
    // then every published file stays. Called before the queue runs; failures are logged.
    void RemoveLeftovers(const std::list<std::wstring>* listed);

private:
    std::list<WorkFolder> ReadRecord() const;
    bool WriteRecord(const std::list<WorkFolder>& folders, std::string& problem) const;
    void Forget(const WorkFolder& work);
    // Records where the output is about to be moved; throws std::runtime_error when it cannot.
    void RecordMove(const WorkFolder& work);
    // Removes the published files of work that listed does not name; false when one of them stays
    // although it should go.
    bool RemoveUnlisted(const WorkFolder& work, const std::list<std::wstring>* listed);

    std::string record_;
    Publishing publishing_;
};
