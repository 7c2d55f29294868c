/*
 * While an object of this class lives, the port layer's message boxes, and in verbose mode its
 * diagnostics, go to the log. Boxes are also gathered between BeginCycle and EndCycle, which
 * returns them. One mutex guards the port, the boxes and the repeat count; log lines are written
 * after it is released.
 */
#include "server/unit/UnitMessages.h"

#include <utility>

#include "server/app/Log.h"
#include "server/unit/UnitExchange.h"

namespace server {

UnitMessages::UnitMessages()
{
    m_previousBox = SetMessageBoxSink([this](LPCTSTR text, UINT) {
        OnMessageBox(text);
        // Answers the box as if OK had been pressed.
        return IDOK;
    });
    if (Verbose()) {
        m_previousDiagnostics = SetDiagnosticSink([this](const char* text) { OnDiagnostic(text); });
        // Remembered so the destructor restores the diagnostic sink only if it was replaced here.
        m_diagnostics = true;
    }
}

UnitMessages::~UnitMessages()
{
    if (m_diagnostics)
        SetDiagnosticSink(std::move(m_previousDiagnostics));
    SetMessageBoxSink(std::move(m_previousBox));
}

void UnitMessages::BeginCycle(int port)
{
    std::string repeats;
    {
        std::lock_guard lock(m_mutex);
        repeats = RepeatsLine();
        m_port = port;
        // Forgetting the last text makes a cycle's first diagnostic appear in full, even if it
        // equals the previous cycle's last.
        m_lastDiagnostic.clear();
        m_boxes.clear();
    }
    if (!repeats.empty())
        LogVerbose(repeats);
}

std::vector<std::string> UnitMessages::EndCycle()
{
    std::string repeats;
    std::vector<std::string> boxes;
    {
        std::lock_guard lock(m_mutex);
        repeats = RepeatsLine();
        // Port 0 makes a box arriving between cycles log as "unit"; the next BeginCycle drops it
        // from the list.
        m_port = 0;
        m_lastDiagnostic.clear();
        boxes.swap(m_boxes);
    }
    if (!repeats.empty())
        LogVerbose(repeats);
    return boxes;
}

void UnitMessages::OnMessageBox(const char* text)
{
    int port = 0;
    {
        std::lock_guard lock(m_mutex);
        port = m_port;
        m_boxes.emplace_back(text);
    }
    Log(LogKind::Error, (port != 0 ? PortName(port) : std::string("unit")) + ": " + text);
}

void UnitMessages::OnDiagnostic(const char* text)
{
    std::string repeats;
    {
        std::lock_guard lock(m_mutex);
        // A, A, A, B logs A, then the note of 2 more times, then B.
        if (!m_lastDiagnostic.empty() && m_lastDiagnostic == text) {
            ++m_repeats;
            return;
        }
        repeats = RepeatsLine();
        m_lastDiagnostic = text;
    }
    if (!repeats.empty())
        LogVerbose(repeats);
    LogVerbose(text);
}

// Call with m_mutex held: it reads the count and resets it, so each run is reported once.
std::string UnitMessages::RepeatsLine()
{
    if (m_repeats == 0)
        return {};
    std::string line = "(the diagnostic above came " + std::to_string(m_repeats) + " more time" +
                       (m_repeats == 1 ? ")" : "s)");
    m_repeats = 0;
    return line;
}

} // namespace server
