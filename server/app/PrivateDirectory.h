// A directory only this user may enter, for the files that other users
// must not reach or replace: the key records and the control socket
// ($XDG_RUNTIME_DIR/zorvane).
#pragma once

#include <string>

#include "platform/common/file_descriptor.h"

namespace server {

// Opens the directory, creating it with mode 0700 when it is missing (its
// parent must exist). It must be a directory, not a symbolic link, belong
// to this process's user, be closed to group and others and open to its
// owner; a directory found otherwise is refused as it is: only one made
// here has its mode set. An open descriptor of it (close-on-exec); none,
// with *why saying what is wrong ("/run/user/1000/zorvane is open to group
// or others (mode 0755)"), when it cannot be had.
FileDescriptor OpenPrivateDirectory(const std::string& directory, std::string* why);

} // namespace server
