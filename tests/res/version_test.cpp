// The version record and the version note agree with the CMake project.
#include <gtest/gtest.h>

#include <elf.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "res/version.h"

// The declaration stands outside the unnamed namespace, because inside it the name would mean a
// separate object local to this file and not the program's note.
extern const char kZorvaneVersionNote[];

namespace {

// "1.0.0.1" as four numbers; missing parts are 0.
std::array<std::uint16_t, 4> ProjectVersion()
{
    // The braces zero all four parts, which is what leaves missing ones at 0: "1.2" gives 1, 2, 0,
    // 0.
    std::array<std::uint16_t, 4> parts{};
    std::istringstream in(ZORVANE_TEST_PROJECT_VERSION);
    std::string part;
    // Reading stops at four parts or at the end of the text, whichever comes first. A part that
    // doesn't start with a number makes stoul throw, which fails the calling test.
    for (std::size_t i = 0; i < parts.size() && std::getline(in, part, '.'); ++i)
        parts[i] = static_cast<std::uint16_t>(std::stoul(part));
    return parts;
}

std::string Joined(const std::array<std::uint16_t, 4>& parts, const char* separator)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i ? separator : "") + std::to_string(parts[i]);
    return text;
}

TEST(VersionRecord, NumbersAreTheProjectVersion)
{
    const res::VersionRecord& record = res::Version();
    EXPECT_EQ(record.fileVersion, ProjectVersion());
    EXPECT_EQ(record.productVersion, ProjectVersion());
    EXPECT_EQ(Joined(record.fileVersion, "."), ZORVANE_TEST_PROJECT_VERSION);
}

TEST(VersionRecord, FixedPart)
{
    const res::VersionRecord& record = res::Version();
    EXPECT_EQ(record.id, 1);
    EXPECT_EQ(record.flagsMask, 0x3Fu);
    EXPECT_EQ(record.flags, 0u);
    EXPECT_EQ(record.flags & ~record.flagsMask, 0u);
    EXPECT_EQ(record.os, 4u);
    EXPECT_EQ(record.fileType, 1u);
    EXPECT_EQ(record.fileSubtype, 0u);
    EXPECT_EQ(record.language, 1033);
    EXPECT_EQ(record.codePage, 1200);
    // Eight hexadecimal digits and the terminating null need nine bytes. Language 1033 is 0409 and
    // code page 1200 is 04b0, both padded to four digits.
    char block[9];
    std::snprintf(block, sizeof block, "%04x%04x", unsigned(record.language), unsigned(record.codePage));
    EXPECT_STREQ(block, "040904b0");
}

TEST(VersionRecord, StringsNameTheProductAndItsVersion)
{
    const res::VersionRecord& record = res::Version();
    const std::string commas = Joined(ProjectVersion(), ", ");
    // The version is written out here, so a new project version needs this line changed too.
    EXPECT_EQ(commas, "1, 0, 0, 1");
    struct Case {
        const char* key;
        std::string value;
    };
    const Case cases[] = {
        {"FileDescription", ZORVANE_TEST_PROJECT_DESCRIPTION},
        {"ProductName", ZORVANE_TEST_PROJECT_DESCRIPTION},
        {"FileVersion", commas},
        {"ProductVersion", commas},
        {"InternalName", "zorvane"},
        {"OriginalFilename", "zorvane"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const char* value = record.String(c.key);
        // A missing key gives null, which must stop the test before the comparison with a
        // std::string reads through the pointer.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_STREQ(record.String("ProductName"), "Zorvane Application");
}

TEST(VersionRecord, StringBlockKeysAreUniqueAndLookedUpExactly)
{
    const res::VersionRecord& record = res::Version();
    // Holding std::string makes the duplicate check compare the text of the keys and not their
    // addresses.
    std::set<std::string> keys;
    for (const res::VersionString& entry : record.strings) {
        ASSERT_NE(entry.key, nullptr);
        ASSERT_NE(entry.value, nullptr) << entry.key;
        EXPECT_TRUE(keys.insert(entry.key).second) << entry.key << " twice";
        EXPECT_EQ(record.String(entry.key), entry.value);
    }
    EXPECT_EQ(record.String("NoSuchKey"), nullptr);
    // The lookup is case-sensitive, and the empty key below must find nothing rather than match
    // some entry.
    EXPECT_EQ(record.String("productname"), nullptr);
    EXPECT_EQ(record.String(""), nullptr);
}

TEST(VersionNote, NamesTheProductAndItsVersion)
{
    // The note has the dotted version, unlike the record's strings, which separate the numbers
    // with a comma and a blank.
    EXPECT_EQ(std::string(kZorvaneVersionNote),
              std::string(res::Version().String("ProductName")) + " " + ZORVANE_TEST_PROJECT_VERSION);
}

// The bytes of the named section of this executable's ELF file.
std::string SectionOfThisExecutable(const std::string& name)
{
    std::ifstream file("/proc/self/exe", std::ios::binary);
    const std::string elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The size is tested first, so that the magic bytes, the class byte and the header copied
    // below all lie inside the data. The class matters because the Elf64 structures don't fit a
    // 32-bit file.
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0 ||
        elf[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    Elf64_Ehdr header;
    elf.copy(reinterpret_cast<char*>(&header), sizeof header, 0);
    // Header number index starts at e_shoff plus index times e_shentsize: with a table at 1000 and
    // entries of 64 bytes, number 3 is at 1192. Copying into a local structure avoids reading one
    // through a misaligned pointer.
    auto sectionHeader = [&](std::size_t index) {
        Elf64_Shdr section;
        elf.copy(reinterpret_cast<char*>(&section), sizeof section,
                 header.e_shoff + index * header.e_shentsize);
        return section;
    };
    // Section names are kept in a string table of their own, and sh_name is an offset into it.
    const Elf64_Shdr names = sectionHeader(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr section = sectionHeader(i);
        // The name is read up to its null and compared whole, so a section whose name merely
        // begins the same way does not match.
        if (elf.c_str() + names.sh_offset + section.sh_name == name)
            return elf.substr(section.sh_offset, section.sh_size);
    }
    return {};
}

TEST(VersionNote, SitsInItsOwnSectionOfTheExecutable)
{
    const std::string section = SectionOfThisExecutable(".zorvane_version");
    const std::string expected =
        std::string(ZORVANE_TEST_PROJECT_DESCRIPTION) + " " + ZORVANE_TEST_PROJECT_VERSION;
    // The section must hold the note and its terminating null and nothing else. The null is added
    // as a char, since adding it as a string literal would append nothing.
    EXPECT_EQ(section, expected + '\0');
}

}  // namespace
