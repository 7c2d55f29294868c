/*
 * Fills the version record from the configuration header's macros at compile time and finds its
 * strings by key. Version() gives out a reference to the one record, whose string block is a view
 * of the table here, so nothing is copied or freed.
 */
#include "res/version.h"

#include "res/version_config.h"

namespace res {
namespace {

constexpr VersionString kStrings[] = {
    {"Comments", ""},
    {"CompanyName", ""},
    {"FileDescription", ZORVANE_PRODUCT_NAME},
    {"FileVersion", ZORVANE_VERSION_COMMAS},
    {"InternalName", ZORVANE_EXECUTABLE_NAME},
    {"LegalCopyright", ""},
    {"LegalTrademarks", ""},
    {"OriginalFilename", ZORVANE_EXECUTABLE_NAME},
    {"PrivateBuild", ""},
    {"ProductName", ZORVANE_PRODUCT_NAME},
    {"ProductVersion", ZORVANE_VERSION_COMMAS},
    {"SpecialBuild", ""},
};

constexpr std::array<std::uint16_t, 4> kVersion = {
    ZORVANE_VERSION_MAJOR, ZORVANE_VERSION_MINOR, ZORVANE_VERSION_PATCH, ZORVANE_VERSION_TWEAK};

constexpr VersionRecord kRecord = {
    1, kVersion, kVersion, 0x3F, 0, 4, 1, 0, 0x0409, 1200, kStrings,
};

}  // namespace

const char* VersionRecord::String(std::string_view key) const
{
    // Compares characters, not pointers, so a key built at run time matches too.
    for (const VersionString& entry : strings) {
        if (key == entry.key)
            return entry.value;
    }
    return nullptr;
}

const VersionRecord& Version()
{
    return kRecord;
}

}  // namespace res
