// The pictures the README shows: each has alt text and names a file that
// is there; the window's screenshot is a PNG of the window alone, with RX
// lit, and the metainfo gives its size; the station diagram is an SVG that
// a strict XML parser takes, drawn on a white ground, naming the set-up the
// README describes.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windowing/windef.h"
#include "res/dialog_template.h"
#include "res/resource.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

#ifdef ZORVANE_TEST_WITH_QT_GUI
#include <QColor>
#include <QImage>
#endif

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ZORVANE_TEST_SOURCE_DIR;
const fs::path kScreenshot = "res/screenshots/zorvane-window.png";
const fs::path kDiagram = "res/diagrams/station-setup.svg";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Image {
    std::string alt;
    std::string path;
};

// The Markdown images of the text, ![alt](path), in order.
std::vector<Image> MarkdownImages(const std::string& text)
{
    static const std::regex image(R"(!\[([^\]]*)\]\(([^)\s]*)\))");
    std::vector<Image> images;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), image); it != std::sregex_iterator(); ++it)
        images.push_back({(*it)[1].str(), (*it)[2].str()});
    return images;
}

TEST(ReadmeImages, EachHasAltTextAndNamesAFileInTheTree)
{
    const std::vector<Image> images = MarkdownImages(ReadFile(kSource / "README.md"));
    std::vector<std::string> paths;
    for (const Image& image : images) {
        SCOPED_TRACE(image.path);
        paths.push_back(image.path);
        EXPECT_GE(image.alt.size(), 20u) << "alt text that says what the picture shows";
        const fs::path path = image.path;
        ASSERT_TRUE(path.is_relative()) << "a path in the tree, not a web address or an absolute path";
        EXPECT_EQ(path.lexically_normal().string().rfind("..", 0), std::string::npos) << "outside the tree";
        EXPECT_TRUE(fs::is_regular_file(kSource / path));
    }
    for (const fs::path& shown : {kScreenshot, kDiagram})
        EXPECT_NE(std::find(paths.begin(), paths.end(), shown.string()), paths.end()) << shown << " not shown";
}

// The image size from a PNG's header (its signature and IHDR chunk); none
// when the bytes are not a PNG.
std::optional<std::array<std::uint32_t, 2>> PngSize(const std::string& bytes)
{
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 33 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const auto be32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    if (be32(8) != 13)
        return std::nullopt;
    return std::array<std::uint32_t, 2>{be32(16), be32(20)};
}

// The dialog's base units (pixels per 4 horizontal, 8 vertical dialog
// units) that give a window of this size; none when no plausible font
// gives it: the 8 point dialog font is 4 to 10 pixels wide on average and
// 10 to 24 pixels high at any usual resolution.
std::optional<std::array<int, 2>> BaseUnitsOfWindow(const res::DialogTemplate& dialog, std::uint32_t width,
                                                    std::uint32_t height)
{
    std::optional<int> baseWidth, baseHeight;
    for (int w = 4; w <= 10; ++w)
        if (static_cast<std::uint32_t>(MulDiv(dialog.cx, w, 4)) == width)
            baseWidth = w;
    for (int h = 10; h <= 24; ++h)
        if (static_cast<std::uint32_t>(MulDiv(dialog.cy, h, 8)) == height)
            baseHeight = h;
    if (!baseWidth || !baseHeight)
        return std::nullopt;
    return std::array<int, 2>{*baseWidth, *baseHeight};
}

TEST(WindowScreenshot, IsAPngOfTheWindowAlone)
{
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    ASSERT_NE(dialog, nullptr);
    const auto size = PngSize(ReadFile(kSource / kScreenshot));
    ASSERT_TRUE(size) << kScreenshot << " is no PNG";
    const auto [width, height] = *size;
    EXPECT_TRUE(BaseUnitsOfWindow(*dialog, width, height))
        << width << "x" << height << " is not the size of a " << dialog->cx << " by " << dialog->cy
        << " dialog unit window: a capture of more than the window, or of another";
}

TEST(WindowScreenshot, SizeCheckTellsTheWindowFromOtherPictures)
{
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    ASSERT_NE(dialog, nullptr);
    const std::uint32_t width = static_cast<std::uint32_t>(MulDiv(dialog->cx, 7, 4));
    const std::uint32_t height = static_cast<std::uint32_t>(MulDiv(dialog->cy, 13, 8));
    struct Case {
        const char* what;
        std::uint32_t width, height;
        bool window;
    } cases[] = {
        {"the window at 7 by 13 pixel base units", width, height, true},
        {"the window at 5 by 10", static_cast<std::uint32_t>(MulDiv(dialog->cx, 5, 4)),
         static_cast<std::uint32_t>(MulDiv(dialog->cy, 10, 8)), true},
        {"the whole screen", 1024, 768, false},
        {"the window with a title bar", width, height + 24, false},
        {"the window with a frame", width + 2, height + 2, false},
        {"the desktop icon", 64, 64, false},
        {"an empty picture", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BaseUnitsOfWindow(*dialog, c.width, c.height).has_value(), c.window);
    }
    EXPECT_FALSE(PngSize("GIF89a" + std::string(40, '\0'))) << "another format";
    EXPECT_FALSE(PngSize(std::string("\x89PNG\r\n\x1a\n", 8))) << "a header cut short";
}

TEST(WindowScreenshot, MetainfoGivesItsSizeAndAWebAddress)
{
    const auto size = PngSize(ReadFile(kSource / kScreenshot));
    ASSERT_TRUE(size);
    pugi::xml_document metainfo;
    ASSERT_TRUE(metainfo.load_file(ZORVANE_TEST_METAINFO)) << ZORVANE_TEST_METAINFO;
    const pugi::xml_node screenshot = metainfo.child("component").child("screenshots").child("screenshot");
    ASSERT_TRUE(screenshot) << "no <screenshots>";
    EXPECT_STREQ(screenshot.attribute("type").value(), "default");
    EXPECT_FALSE(std::string(screenshot.child_value("caption")).empty());
    const pugi::xml_node image = screenshot.child("image");
    EXPECT_EQ(image.attribute("width").as_uint(), (*size)[0]) << "update the metainfo with a new screenshot";
    EXPECT_EQ(image.attribute("height").as_uint(), (*size)[1]) << "update the metainfo with a new screenshot";
    const std::string url = image.child_value();
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_EQ(fs::path(url).filename(), kScreenshot.filename()) << url;
}

#ifdef ZORVANE_TEST_WITH_QT_GUI
// The picture shows what the README says of it: RX lit green, TX plain.
TEST(WindowScreenshot, ShowsRxLitAndTxPlain)
{
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    ASSERT_NE(dialog, nullptr);
    QImage shot;
    ASSERT_TRUE(shot.load(QString::fromStdString((kSource / kScreenshot).string()), "PNG"));
    const auto base =
        BaseUnitsOfWindow(*dialog, static_cast<std::uint32_t>(shot.width()), static_cast<std::uint32_t>(shot.height()));
    ASSERT_TRUE(base);
    // A pixel of an indicator's face, clear of its frame and caption.
    const auto face = [&](int id) {
        for (const res::ControlTemplate& c : dialog->controls)
            if (c.id == id)
                return shot.pixelColor(MulDiv(c.x, (*base)[0], 4) + 6,
                                       MulDiv(c.y, (*base)[1], 8) + MulDiv(c.cy, (*base)[1], 8) / 2);
        return QColor();
    };
    EXPECT_EQ(face(IDC_RX), QColor(0, 255, 0));
    const QColor tx = face(IDC_TX);
    EXPECT_NE(tx, QColor(255, 0, 0));
    EXPECT_EQ(tx.red(), tx.green()) << "TX in the grey button face";
    EXPECT_EQ(tx.green(), tx.blue()) << "TX in the grey button face";
}
#endif

// The program of that name on PATH; empty when there is none.
std::string FindOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// What xmllint, a strict XML parser as an image loader is, says of the
// file: empty when it takes it as well-formed XML with its namespaces.
std::string XmllintComplaint(const std::string& xmllint, const fs::path& file)
{
    testsupport::ChildOptions options;
    options.err = testsupport::Stream::AsOutput;
    const testsupport::ProgramResult result = testsupport::RunProgram(xmllint, {"--noout", "--nonet", file.string()}, options);
    if (!result.failure.empty())
        return "xmllint did not run: " + result.failure;
    if (result.timedOut || result.signal != 0 || result.exitCode != 0)
        return result.out.empty() ? "xmllint failed with status " + std::to_string(result.exitCode) : result.out;
    return result.out;
}

TEST(StationDiagram, IsWellFormedXml)
{
    const std::string xmllint = FindOnPath("xmllint");
    if (xmllint.empty())
        GTEST_SKIP() << "xmllint is not installed (Debian: libxml2-utils)";
    EXPECT_EQ(XmllintComplaint(xmllint, kSource / kDiagram), "");
}

// What the lenient parse of the drawing checks below would let through,
// and an image loader would not show.
TEST(StationDiagram, WellFormednessCheckRefusesWhatALenientParserTakes)
{
    const std::string xmllint = FindOnPath("xmllint");
    if (xmllint.empty())
        GTEST_SKIP() << "xmllint is not installed (Debian: libxml2-utils)";
    sim::ScopedPortsDirectory scratch;
    const fs::path file = fs::path(scratch.Root()) / "drawing.svg";
    const std::string open = R"(<svg xmlns="http://www.w3.org/2000/svg">)";
    struct Case {
        const char* what;
        std::string text;
        bool wellFormed;
    } cases[] = {
        {"a plain drawing", open + "<!-- a note --><rect width=\"1\" height=\"1\"/></svg>", true},
        {"a double hyphen in a comment", open + "<!-- with --rig --></svg>", false},
        {"an attribute twice", open + "<rect width=\"1\" width=\"2\"/></svg>", false},
        {"an entity XML does not define", open + "<text>&nbsp;</text></svg>", false},
        {"a prefix without a namespace", open + "<a:b/></svg>", false},
        {"two root elements", open + "</svg><svg/>", false},
        {"an element left open", open + "<g></svg>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const std::string complaint = XmllintComplaint(xmllint, file);
        EXPECT_EQ(complaint.empty(), c.wellFormed) << complaint;
    }
}

// All text of the element and its descendants, each node's text followed
// by a space.
std::string TextOf(const pugi::xml_node& node)
{
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += std::string(child.value()) + " ";
        else if (child.type() == pugi::node_element)
            text += TextOf(child);
    }
    return text;
}

TEST(StationDiagram, IsAnSvgOnAWhiteGroundNamingTheSetUp)
{
    pugi::xml_document svg;
    const pugi::xml_parse_result parsed = svg.load_file((kSource / kDiagram).c_str());
    ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
    const pugi::xml_node root = svg.document_element();
    ASSERT_STREQ(root.name(), "svg");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
    EXPECT_FALSE(std::string(root.child_value("title")).empty()) << "a title for screen readers";

    // The first thing drawn is a white rectangle over the whole view box.
    std::istringstream box(root.attribute("viewBox").value());
    double x = -1, y = -1, width = 0, height = 0;
    ASSERT_TRUE(box >> x >> y >> width >> height) << "no view box";
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    pugi::xml_node first = root.first_child();
    while (first && (first.type() != pugi::node_element || std::string(first.name()) == "title" ||
                     std::string(first.name()) == "desc" || std::string(first.name()) == "defs"))
        first = first.next_sibling();
    ASSERT_TRUE(first) << "nothing drawn";
    EXPECT_STREQ(first.name(), "rect");
    EXPECT_EQ(first.attribute("x").as_double(-1), x);
    EXPECT_EQ(first.attribute("y").as_double(-1), y);
    EXPECT_EQ(first.attribute("width").as_double(), width);
    EXPECT_EQ(first.attribute("height").as_double(), height);
    const std::string fill = first.attribute("fill").value();
    EXPECT_TRUE(fill == "#ffffff" || fill == "#fff" || fill == "white") << fill;

    // What the README's keying section sets up, shown in the drawing.
    const std::string text = TextOf(root);
    for (const char* shown : {"WSJT-X", "JS8Call", "fldigi", "zorvaned", "rigctld protocol", "4532",
                              "flrig XML-RPC", "12345", "Com3", "--rig-model", "--rig", "--lead", "--tail", "T 1",
                              "T 0"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(text.find(shown), std::string::npos);
    }
}

}  // namespace
