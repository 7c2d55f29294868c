// Helpers that let a test show it leaked no file descriptor.
#pragma once

#include <set>
#include <string>

namespace testsupport {

// The descriptor numbers this process has open now (from /proc/self/fd).
std::set<int> OpenDescriptors();

// Remembers the open descriptors at construction; Leaked() names those
// opened since and still open, as "fd -> target" lines (empty: none).
class DescriptorWatch {
public:
    DescriptorWatch() : m_before(OpenDescriptors()) {}
    std::string Leaked() const;

private:
    std::set<int> m_before;
};

} // namespace testsupport
