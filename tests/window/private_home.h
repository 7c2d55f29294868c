// A private HOME with its own configuration, data, cache and runtime
// folders, set in the environment while the object lives and removed after.
#pragma once

#include <filesystem>

namespace testsupport {

class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace testsupport
