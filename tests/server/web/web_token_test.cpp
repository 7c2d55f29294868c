// The web panel's token file: made when missing, taken only when its
// owner alone may read it, never written where it would replace a file.
#include "server/web/WebToken.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scoped_ports_directory.h"

namespace {

// Runs LoadWebToken against real files in a private config home, and SameToken on plain strings. A
// test puts a file with a chosen text and mode in place, or leaves it out, loads it, and then
// looks at the returned token, the error text and what is on disk. The fixture object is new for
// each test, so no file carries over from one test to the next. Refusals run from a table whose
// rows hold a piece of the expected error.
std::string Contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mode is set by chmod after the write because a newly created file's mode is narrowed by the
// umask. The temporary stream closes at the end of its statement, so the text is on file by then.
void Write(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with 0600
// also shows that none of those is set.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class WebTokenTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a directory; the same
    // check in a constructor would not.
    void SetUp() override { ASSERT_TRUE(home.Error().empty()) << home.Error(); }
    sim::ScopedPortsDirectory home{sim::Home::ConfigOnly, sim::PortsDirectory::NotMade};
};

TEST_F(WebTokenTest, DefaultPathIsBesideThePortsDirectory)
{
    EXPECT_EQ(server::DefaultWebTokenPath(), home.ConfigHome() + "/zorvane/web-token");
}

TEST_F(WebTokenTest, MissingFileIsMadeWithItsDirectoryForTheOwnerAlone)
{
    const std::string path = server::DefaultWebTokenPath();
    // With no umask to narrow them, the 0600 and 0700 checked below must come from the loader
    // itself. The old value is put back before the first ASSERT, which could otherwise return with
    // the umask still 0.
    const mode_t umask = ::umask(0); // the widest the process could ask for
    std::string error;
    const std::optional<server::WebTokenFile> made = server::LoadWebToken(path, &error);
    ::umask(umask);
    ASSERT_TRUE(made) << error;
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->token.size(), 64u);
    EXPECT_EQ(made->token.find_first_not_of("0123456789abcdef"), std::string::npos) << made->token;
    EXPECT_EQ(Contents(path), made->token + "\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(home.ConfigHome() + "/zorvane"), 0700u);

    // Read again, the same token; made again elsewhere, another one.
    const std::optional<server::WebTokenFile> read = server::LoadWebToken(path, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_FALSE(read->created);
    EXPECT_EQ(read->token, made->token);
    const std::optional<server::WebTokenFile> other = server::LoadWebToken(home.ConfigHome() + "/other", &error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(other->token, made->token);
}

TEST_F(WebTokenTest, OwnTokenIsTakenWithoutItsLineEndAndBlanks)
{
    const std::string path = home.ConfigHome() + "/token";
    // Two leading blanks, a CR LF ending and a second line all have to go, while the hyphens, dot
    // and underscore stay.
    Write(path, "  correct-horse.battery_staple-1\r\nsecond line\n", 0600);
    std::string error;
    const std::optional<server::WebTokenFile> read = server::LoadWebToken(path, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->token, "correct-horse.battery_staple-1");
    EXPECT_FALSE(read->created);
}

struct Refused {
    const char* name;
    const char* contents;
    mode_t mode;
    const char* why;
};

// The three rows with a bad character are 21 characters long, against 15 in TooShort, so being
// that short cannot be what refuses them.
const Refused kRefused[] = {
    {"ReadableByGroup", "0123456789abcdef0123", 0640, "mode 0640"},
    {"ReadableByOthers", "0123456789abcdef0123", 0604, "mode 0604"},
    {"WritableByOthers", "0123456789abcdef0123", 0602, "chmod 600"},
    {"TooShort", "0123456789abcde", 0600, "no token"},
    {"Empty", "", 0600, "no token"},
    {"CharacterACookieCannotHold", "0123456789abcdef;0123", 0600, "no token"},
    {"BlankInside", "0123456789 abcdef0123", 0600, "no token"},
    {"CharacterAFormWouldEncode", "0123456789~abcdef0123", 0600, "no token"},
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time beside the fixture's.
class WebTokenRefused : public WebTokenTest, public testing::WithParamInterface<Refused> {};

TEST_P(WebTokenRefused, FileIsRefusedWithTheReasonAndNotTheToken)
{
    const Refused& c = GetParam();
    const std::string path = home.ConfigHome() + "/token";
    Write(path, c.contents, c.mode);
    std::string error;
    EXPECT_FALSE(server::LoadWebToken(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    // Searching for an empty string finds it at position 0, so the Empty row would fail this
    // check.
    if (std::string(c.contents).size() > 0) {
        EXPECT_EQ(error.find(c.contents), std::string::npos) << "the token is never shown";
    }
    // Left as it was.
    EXPECT_EQ(Contents(path), c.contents);
    EXPECT_EQ(ModeOf(path), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Web, WebTokenRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST_F(WebTokenTest, DirectoryOrDanglingLinkIsNoTokenFile)
{
    std::string error;
    EXPECT_FALSE(server::LoadWebToken(home.ConfigHome(), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    // A link that leads nowhere is not replaced by a new file at its
    // target.
    const std::string link = home.ConfigHome() + "/dangling";
    ASSERT_EQ(::symlink((home.ConfigHome() + "/target").c_str(), link.c_str()), 0);
    EXPECT_FALSE(server::LoadWebToken(link, &error));
    struct stat info {};
    // lstat must fail here: success would mean that loading through the link had created the
    // target.
    EXPECT_NE(::lstat((home.ConfigHome() + "/target").c_str(), &info), 0);
}

// The shorter texts are prefixes of the longer ones, so a comparison that stopped at the shorter
// length would wrongly call them equal.
TEST(WebToken, SameTokenComparesWholeTexts)
{
    EXPECT_TRUE(server::SameToken("abcdefgh", "abcdefgh"));
    EXPECT_FALSE(server::SameToken("abcdefgh", "abcdefgi"));
    EXPECT_FALSE(server::SameToken("abcdefgh", "abcdefg"));
    EXPECT_FALSE(server::SameToken("", "a"));
    EXPECT_TRUE(server::SameToken("", ""));
}

} // namespace
