// File-system helpers of the simulated unit: its ports directory, its link
// and its lock file.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace sim {

// The message of an errno value ("No such file or directory").
std::string ErrnoText(int error);

// The target of the symbolic link at path; none when path is no symbolic
// link or cannot be read.
std::optional<std::string> ReadLink(const std::string& path);

// Creates path and its missing parents (mkdir -p), mode 0700 for what it
// creates; directories that exist keep their mode. Empty on success, else
// the reason; what was created before a failure stays.
std::string MakeDirectories(const std::string& path);

// Whether both describe the same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

} // namespace sim
