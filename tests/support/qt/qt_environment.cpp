/*
 * Registers a global GoogleTest environment that sets up a private home and then one QApplication
 * before the tests run, and takes them down in reverse order afterwards. It also builds the
 * palettes that widget tests compare colours with.
 */
#include "tests/support/qt/qt_environment.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tests/support/scoped_ports_directory.h"

namespace testsupport {

QPalette DistinctPalette(int variant)
{
    // Each variant shifts one channel per role by 7: variant 1 gives Button a green of 183.
    // Variants 0 to 20 keep all channels within 0 to 255.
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
        // Comes before the application, which may read these variables as it starts.
        m_home = std::make_unique<sim::ScopedPortsDirectory>(sim::Home::Whole);
        if (!m_home->Error().empty())
            throw std::runtime_error("no private home for the widget tests: " + m_home->Error());
        // QApplication keeps references to argc and argv, so they must outlive this call.
        static int argc = 1;
        static char name[] = "zorvane-test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override
    {
        // The application goes first, while its folders still exist.
        m_app.reset();
        m_home.reset();
    }

private:
    std::unique_ptr<sim::ScopedPortsDirectory> m_home;
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
} // namespace testsupport
