// The executable's version record: version resource 1, US English, with its
// fixed part (numeric versions, flags, target system and file type) and one
// string block, "040904b0" (language 0x0409, code page 1200). The numbers
// are the CMake project's version.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace res {

struct VersionString {
    const char* key;
    const char* value;
};

struct VersionRecord {
    int id;                                      // 1
    std::array<std::uint16_t, 4> fileVersion;     // major, minor, patch, build
    std::array<std::uint16_t, 4> productVersion;
    std::uint32_t flagsMask;    // 0x3F: every flag defined
    std::uint32_t flags;        // 0: a release build
    std::uint32_t os;           // 4: the 32-bit system interface of the original platform
    std::uint32_t fileType;     // 1: an application
    std::uint32_t fileSubtype;  // 0
    std::uint16_t language;     // 0x0409: US English (1033)
    std::uint16_t codePage;     // 1200 (0x04B0): UTF-16
    std::span<const VersionString> strings;  // the string block, in key order

    // The value of the key in the string block; null if the block has no
    // such key. Keys compare exactly.
    const char* String(std::string_view key) const;
};

// The record; constant for the life of the program.
const VersionRecord& Version();

}  // namespace res
