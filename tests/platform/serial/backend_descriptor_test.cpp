// The owner of a descriptor the backend opened: it goes back through the
// backend on every path, clears the exclusive mode only where the open set
// it, and lets go of nothing that was handed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial/backend_descriptor.h"

namespace {

// Records what would reach the system; the descriptor is made up, so
// nothing real is closed.
class RecordingBackend : public serial::SystemBackend {
public:
    int Close(int fd) override
    {
        m_calls.push_back("close " + std::to_string(fd));
        return 0;
    }
    int SetExclusive(int fd, bool exclusive) override
    {
        m_calls.push_back((exclusive ? "exclusive on " : "exclusive off ") + std::to_string(fd));
        return 0;
    }
    std::vector<std::string> m_calls;
};

constexpr int kMadeUpFd = 4711;

TEST(BackendDescriptor, GoesBackThroughTheBackendOnEveryPath)
{
    struct Case {
        const char* situation;
        int fd;
        bool exclusiveSet;
        bool closedFirst; // Close() before the owner goes
        bool released;
        std::vector<std::string> calls;
    } const cases[] = {
        {"goes out of scope", kMadeUpFd, false, false, false, {"close 4711"}},
        {"exclusive mode set, then out of scope", kMadeUpFd, true, false, false,
         {"exclusive off 4711", "close 4711"}},
        {"closed, then out of scope: once only", kMadeUpFd, true, true, false, {"exclusive off 4711", "close 4711"}},
        {"handed over", kMadeUpFd, true, false, true, {}},
        {"failed open holds nothing", -1, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        RecordingBackend backend;
        {
            serial::BackendDescriptor opened(backend, c.fd);
            EXPECT_EQ(opened.Get(), c.fd < 0 ? -1 : c.fd);
            if (c.exclusiveSet)
                opened.SetExclusive();
            if (c.closedFirst) {
                opened.Close();
                EXPECT_EQ(opened.Get(), -1);
            }
            if (c.released) {
                EXPECT_EQ(opened.Release(), c.fd);
            }
        }
        EXPECT_EQ(backend.m_calls, c.calls);
    }
}

} // namespace
