// A small disk for tests of what the server does when the disk is full: a tmpfs of a given size, mounted
// at a folder in a mount namespace of the calling thread's own, so the thread and the processes it starts
// see it and the rest of the machine does not. Needs the rights of the private network namespace the
// tests run in (unshare -rn, or root).
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` at folder (which must exist); see Mounted.
    SmallDisk(const std::string& folder, size_t bytes);
    ~SmallDisk();  // unmounts
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // Why it is not mounted.
    const std::string& Error() const { return error_; }
    // Fills the disk with a file of its own until no byte more fits; true once it is full.
    bool Fill();
    // Removes that file again.
    void Free();

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace testsupport
