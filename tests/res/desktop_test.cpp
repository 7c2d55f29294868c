// Desktop integration: the desktop entry, the AppStream metainfo, the user
// guide and the PNG icon drawn from the icon's data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "res/icon.h"
#include "res/install_paths.h"
#include "res/resource.h"
#include "res/version.h"
#include "tests/support/child_process.h"

#ifdef ZORVANE_TEST_ICON_PNG
#include <QImage>
#endif

namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged. A file that can't be opened gives an empty string and no error, so
// a test that depends on the content has to assert that it isn't empty first.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program of that name on PATH; empty when there is none.
std::string FindOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one: the loop finds no folder and the result is empty.
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // By POSIX convention an empty entry in PATH stands for the current folder.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        // The first executable match wins, as in a shell's search.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The exit code is -1 when the program did not end normally by itself; the output then carries the
// runner's failure text as well.
struct ToolRun {
    int exitCode;
    std::string output;
};

// Runs the program with the arguments, standard output and error together.
ToolRun RunTool(std::vector<std::string> args)
{
    testsupport::ChildOptions options;
    options.err = testsupport::Stream::AsOutput;
    // The first element is the program and the rest are its arguments. An empty list makes at()
    // throw instead of running anything.
    const testsupport::ProgramResult result =
        testsupport::RunProgram(args.at(0), {args.begin() + 1, args.end()}, options);
    // Failure to run, a timeout and death by a signal all become -1, so a test that expects exit
    // code 0 fails and prints what was collected.
    if (!result.failure.empty() || result.timedOut || result.signal != 0)
        return {-1, result.out + result.failure};
    return {result.exitCode, result.out};
}

// The [Desktop Entry] group as key -> value; duplicate keys fail the test.
std::map<std::string, std::string> DesktopEntry(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Any other group header switches collecting off, so keys of later groups neither mix
            // with these nor count as duplicates.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. Nothing is trimmed: spaces
        // around the '=' would become part of the key or the value.
        const auto eq = line.find('=');
        if (!inEntry || eq == std::string::npos)
            continue;
        // emplace leaves an existing key alone, so after a duplicate the first value is the one
        // returned.
        const bool added = keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second;
        EXPECT_TRUE(added) << "key twice: " << line;
    }
    return keys;
}

// A value of the form "1.4": the version of the desktop entry format.
bool IsFormatVersion(const std::string& value)
{
    return value.size() == 3 && value[0] == '1' && value[1] == '.' && std::isdigit(static_cast<unsigned char>(value[2]));
}

// "Utility;" or "A;B;": names of letters, each ended by ';'.
bool IsCategoryList(const std::string& value)
{
    // A leading or doubled ';' would mean an empty name, and a list without the final ';', such as
    // "Utility", is refused too.
    if (value.empty() || value.front() == ';' || value.back() != ';' ||
        value.find(";;") != std::string::npos)
        return false;
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return std::isalpha(c) || c == ';'; });
}

// The value of the attribute in the first element that starts with the
// tag, as in <release version="1.0">; empty when there is none.
std::string Attribute(const std::string& xml, const std::string& tag, const std::string& name)
{
    // The space after the tag name keeps "release" from matching the enclosing <releases> element.
    const auto start = xml.find("<" + tag + " ");
    if (start == std::string::npos)
        return {};
    const auto end = xml.find('>', start);
    const std::string element = xml.substr(start, end - start);
    // The leading space makes the whole attribute name match, not the tail of a longer one.
    const auto at = element.find(" " + name + "=\"");
    if (at == std::string::npos)
        return {};
    // Skips the space, the name, the '=' and the opening quote: for "version" that is 7 + 3 = 10
    // characters from the match.
    const auto from = at + name.size() + 3;
    return element.substr(from, element.find('"', from) - from);
}

// Checks the shape only, four, two and two digits with dashes between; "9999-99-99" passes.
bool IsIsoDate(const std::string& value)
{
    if (value.size() != 10 || value[4] != '-' || value[7] != '-')
        return false;
    // Positions 4 and 7 are left out because they hold the dashes tested above.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(value[i])))
            return false;
    }
    return true;
}

// Takes the name from the version record, so the desktop entry's Exec and the metainfo's binary
// are both held to the same source.
const char* ExecutableName()
{
    return res::Version().String("OriginalFilename");
}

TEST(DesktopEntry, StartsTheProgramWithItsIcon)
{
    const std::string text = ReadFile(ZORVANE_TEST_DESKTOP_FILE);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << "the group comes first";
    auto keys = DesktopEntry(text);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Zorvane");
    EXPECT_EQ(keys["Exec"], "zorvane");
    EXPECT_EQ(keys["Exec"], ExecutableName());
    EXPECT_EQ(keys["Icon"], "zorvane");
    EXPECT_EQ(keys["Terminal"], "false");
    EXPECT_FALSE(keys["Comment"].empty());
    EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left unfilled";
    EXPECT_TRUE(IsFormatVersion(keys["Version"]))
        << "the desktop entry format's version, not ours: " << keys["Version"];
    EXPECT_TRUE(IsCategoryList(keys["Categories"])) << keys["Categories"];
    // In the menus' Amateur Radio folder beside fldigi and flrig, not in
    // Accessories: HamRadio, with the main category it belongs under.
    EXPECT_EQ(keys["Categories"], "Network;HamRadio;");
}

// The version record's description and version, as on the executable.
TEST(DesktopEntry, CarriesTheVersionRecord)
{
    auto keys = DesktopEntry(ReadFile(ZORVANE_TEST_DESKTOP_FILE));
    EXPECT_EQ(keys["Comment"].rfind("Zorvane Application: ", 0), 0u) << keys["Comment"];
    EXPECT_EQ(keys["Comment"].rfind(std::string(res::Version().String("ProductName")) + ": ", 0), 0u);
    // The version is checked as a literal and against the project's own, so raising it means
    // changing this line too.
    EXPECT_EQ(keys["X-Zorvane-Version"], "1.0.0.1");
    EXPECT_EQ(keys["X-Zorvane-Version"], ZORVANE_TEST_PROJECT_VERSION);
}

// Software centres tie the metainfo to the desktop entry by name: the
// entry is the component id with ".desktop", and the launchable names it.
TEST(DesktopEntry, IsNamedAfterTheAppStreamId)
{
    const std::string desktop = fs::path(ZORVANE_TEST_DESKTOP_FILE).filename().string();
    const std::string metainfo = fs::path(ZORVANE_TEST_METAINFO).filename().string();
    EXPECT_EQ(desktop, "org.zorvane.zorvane.desktop");
    EXPECT_EQ(metainfo, "org.zorvane.zorvane.metainfo.xml");
    EXPECT_EQ(std::string(res::kAppStreamId) + ".desktop", desktop) << "the name the window gives itself";
    const std::string text = ReadFile(ZORVANE_TEST_METAINFO);
    // Matches the element character by character; a line break or space inside it would fail.
    EXPECT_NE(text.find("<launchable type=\"desktop-id\">" + desktop + "</launchable>"), std::string::npos);
}

TEST(DesktopEntry, PassesDesktopFileValidate)
{
    const std::string tool = FindOnPath("desktop-file-validate");
    // Skipping returns from the test at once, so nothing below runs without the tool.
    if (tool.empty())
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian: desktop-file-utils)";
    const ToolRun run = RunTool({tool, ZORVANE_TEST_DESKTOP_FILE});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The tool can print warnings and still exit with 0, so any output at all counts as a failure.
    EXPECT_EQ(run.output, "");
}

TEST(Metainfo, NamesTheReleaseTheLauncherAndTheBinary)
{
    const std::string text = ReadFile(ZORVANE_TEST_METAINFO);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("<component type=\"desktop-application\">"), std::string::npos);
    // Attribute reads the first <release> element, so the current release has to be listed before
    // the older ones.
    EXPECT_EQ(Attribute(text, "release", "version"), ZORVANE_TEST_PROJECT_VERSION);
    EXPECT_TRUE(IsIsoDate(Attribute(text, "release", "date"))) << Attribute(text, "release", "date");
    EXPECT_NE(text.find("<name>Zorvane</name>"), std::string::npos);
    EXPECT_NE(text.find("<summary>Zorvane Application "), std::string::npos) << "the description in the summary";
    EXPECT_EQ(Attribute(text, "release", "version"), "1.0.0.1");
    EXPECT_NE(text.find(std::string("<binary>") + ExecutableName() + "</binary>"), std::string::npos);
    // The licence of LICENSE, as an SPDX id; the metadata's own stays CC0.
    EXPECT_NE(text.find("<project_license>MIT</project_license>"), std::string::npos);
    EXPECT_NE(text.find("<metadata_license>CC0-1.0</metadata_license>"), std::string::npos);
    // The file is named after the component id it holds.
    const std::string id = fs::path(ZORVANE_TEST_METAINFO).filename().string();
    const std::string suffix = ".metainfo.xml";
    // Guards the subtraction below: the sizes are unsigned, and a name shorter than the suffix
    // would wrap round.
    ASSERT_GT(id.size(), suffix.size());
    // Cuts the suffix off, so "org.zorvane.zorvane.metainfo.xml" must hold the id
    // "org.zorvane.zorvane".
    EXPECT_NE(text.find("<id>" + id.substr(0, id.size() - suffix.size()) + "</id>"), std::string::npos);
    EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left unfilled";
}

TEST(Metainfo, PassesAppstreamValidate)
{
    const std::string tool = FindOnPath("appstreamcli");
    if (tool.empty())
        GTEST_SKIP() << "appstreamcli is not installed (Debian: appstream)";
    // Without network access the result does not depend on whether the linked pages can be
    // reached. Only the exit code is tested; the output is there to explain a failure.
    const ToolRun run = RunTool({tool, "validate", "--no-net", "--pedantic", ZORVANE_TEST_METAINFO});
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(HelpGuide, BuildTreeCopyIsTheGuide)
{
    const std::string guide = ReadFile(res::kBuildTreeHelpPath);
    // Asserted first because ReadFile gives "" for a missing file, and two missing files would
    // compare equal.
    ASSERT_FALSE(guide.empty()) << res::kBuildTreeHelpPath;
    EXPECT_EQ(guide, ReadFile(ZORVANE_TEST_HELP_SOURCE)) << "the copy is out of date";
}

TEST(HelpGuide, BuiltProgramFindsTheBuildTreeCopyAsItFindsAnInstalledOne)
{
    // The program looks only relative to its own folder (and at the
    // configured installation): it carries no build path.
    const fs::path found = fs::path(ZORVANE_TEST_PROGRAM_DIR) / res::kHelpPathFromExecutableDir;
    // Has to stop the test here, since fs::equivalent throws when neither path exists.
    ASSERT_TRUE(fs::is_regular_file(found)) << found;
    // Compares the files themselves, not the spelling of the paths, so ".." steps or a symbolic
    // link on the way do not matter.
    EXPECT_TRUE(fs::equivalent(found, res::kBuildTreeHelpPath)) << found;
}

TEST(HelpGuide, GuideExplainsTheMessagesAndWhatToCheck)
{
    const std::string guide = ReadFile(ZORVANE_TEST_HELP_SOURCE);
    // Plain, case-sensitive substring searches: rewording one of these terms in the guide means
    // changing it here as well.
    for (const char* text : {"Auto Port", "RX", "TX", "State", "USB Active", "USB Idle", "Searching",
                             "No USB communication", "Setup failed", "Com port not found",
                             "dialout", "~/.config/zorvane/ports/", "ModemManager"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(guide.find(text), std::string::npos);
    }
}

// The guide leads a newcomer from the window to station software: the
// port made with map (the unit's only, since the search probes every
// port), the udev rule, a port refused for want of permission, and
// zorvaned with the settings WSJT-X, JS8Call and fldigi need.
TEST(HelpGuide, GuideCoversThePortMapPermissionAndStationSoftware)
{
    const std::string guide = ReadFile(ZORVANE_TEST_HELP_SOURCE);
    for (const char* text : {"zorvane-ctl map Com3 /dev/ttyUSB0", "zorvane-ctl udev-rule Com3",
                             "probes every port", "no permission", "Permission denied",
                             "zorvaned --port Com3 --rig-model 1 --rig-device /dev/null", "WSJT-X", "JS8Call",
                             "fldigi", "Hamlib NET rigctl", "127.0.0.1:4532", "12345", "PTT Method"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(guide.find(text), std::string::npos);
    }
    EXPECT_EQ(guide.find("ln -s"), std::string::npos) << "map makes the link";
    EXPECT_EQ(guide.find("mkdir"), std::string::npos) << "map makes the folder";
}

TEST(HelpGuide, InstalledPathsAgree)
{
    const fs::path installed = res::kInstalledHelpPath;
    EXPECT_TRUE(installed.is_absolute());
    EXPECT_EQ(installed.filename(), fs::path(ZORVANE_TEST_HELP_SOURCE).filename());
    EXPECT_EQ(installed.parent_path().filename(), "help");
    // From the installed executable's folder the relative path reaches the
    // same file.
    const fs::path relative = res::kHelpPathFromExecutableDir;
    EXPECT_TRUE(relative.is_relative());
    // lexically_normal resolves ".." in the text alone, as /usr/bin/../share becomes /usr/share,
    // so the check works with nothing installed.
    EXPECT_EQ((fs::path(ZORVANE_TEST_INSTALL_BINDIR) / relative).lexically_normal(), installed);
}

#ifdef ZORVANE_TEST_ICON_PNG
TEST(DesktopIcon, IsTheIconImageWithItsTransparency)
{
    QImage png;
    ASSERT_TRUE(png.load(QString::fromUtf8(ZORVANE_TEST_ICON_PNG), "PNG")) << ZORVANE_TEST_ICON_PNG;
    const res::IconImage* icon = res::FindIcon(IDI_PANEL);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(png.width(), 64);
    ASSERT_EQ(png.height(), 64);
    // Must come before the conversion below, which would give any image an alpha channel.
    EXPECT_TRUE(png.hasAlphaChannel());
    png = png.convertToFormat(QImage::Format_ARGB32);
    int mismatches = 0;
    for (int y = 0; y < icon->height; ++y) {
        for (int x = 0; x < icon->width; ++x) {
            // Pixels and mask are stored row by row: with a width of 64, x = 3 and y = 2 give
            // index 131.
            const std::size_t at = static_cast<std::size_t>(y * icon->width + x);
            const QRgb pixel = png.pixel(x, y);
            // Where the mask is set the pixel has to be fully transparent and its colour is
            // ignored. Elsewhere it has to be opaque and match the palette entry its index
            // selects, compared without the alpha byte.
            const bool ok = icon->mask[at]
                                ? qAlpha(pixel) == 0
                                : qAlpha(pixel) == 255 &&
                                      (pixel & 0xFFFFFFu) == icon->palette[icon->pixels[at]];
            // Counted rather than reported one by one, so a wrong image gives one failure instead
            // of up to 4096.
            mismatches += ok ? 0 : 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
