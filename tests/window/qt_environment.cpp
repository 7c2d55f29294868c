/*
 * Gives a widget test program its single QApplication through a global GoogleTest environment.
 * SetUp makes a private folder tree, points HOME and the XDG variables at it and only then creates
 * the application, so that Qt finds the private paths from the start. TearDown destroys the
 * application before deleting the tree. The palette function stands apart and supplies known
 * colours to the tests.
 */
#include "tests/window/qt_environment.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

QPalette DistinctPalette(int variant)
{
    // One channel per role moves by 7 for each variant: variant 2 gives ButtonText a red of 34.
    // From 0 to 20 no channel leaves the range 0 to 255.
    const int v = variant * 7;
    QPalette palette;
    palette.setColor(QPalette::Button, QColor(200, 190 - v, 180));
    palette.setColor(QPalette::ButtonText, QColor(20 + v, 30, 40));
    palette.setColor(QPalette::Light, QColor(250, 240, 230 - v));
    palette.setColor(QPalette::Midlight, QColor(225 - v, 215, 205));
    palette.setColor(QPalette::Dark, QColor(120, 110 + v, 100));
    palette.setColor(QPalette::Shadow, QColor(50, 40, 30 + v));
    palette.setColor(QPalette::Window, QColor(210, 205, 200 - v));
    palette.setColor(QPalette::WindowText, QColor(10, 10, 10 + v));
    return palette;
}

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-test.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            FAIL() << "cannot make a private folder";
        // Reached only when the folder exists, since FAIL returns from SetUp; otherwise the path
        // stays empty and no application is made.
        m_home = pattern;
        for (const char* sub : {"config", "runtime", "data", "cache"})
            std::filesystem::create_directory(m_home / sub);
        // Sets the mode outright, as the umask decides what create_directory grants.
        std::filesystem::permissions(m_home / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_home / "runtime").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        // Static because QApplication refers to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "zorvane-test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override
    {
        m_app.reset();
        // A file that cannot be removed does not turn into an exception after the tests.
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

private:
    std::filesystem::path m_home;
    std::unique_ptr<QApplication> m_app;
};

// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest owns the
// object and deletes it; the pointer only gives the call a place to run.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
} // namespace testsupport
