// Where the link's messages go in the server: into its log.
//
// CSerialLink shows a message box when a write or a read fails, and the
// port layer explains every failed open on the diagnostics channel; both
// go to process-wide sinks (platform/common/msgbox.h, diagnostics.h). A
// server has no one to click a box away, so while a UnitMessages lives
// each box becomes one log line after the name of the port the cycle runs
// on ("Com3: Read length failed: RC=1 Bytes read=0"), and, when the log was
// verbose as it was made, each diagnostic a verbose log line.
//
// Retries must not fill the log: a diagnostic that repeats the one before
// it within a cycle (the same held port refused again) is only counted,
// and the cycle's end adds one line that says how often it came again.
//
// The sinks are the process's own, so there is one UnitMessages at a time;
// it is made before and destroyed after every port call of the thread that
// uses it (sinks are not swapped under a running call).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"

namespace server {

class UnitMessages {
public:
    UnitMessages();  // installs the sinks
    ~UnitMessages(); // puts back the ones it replaced
    UnitMessages(const UnitMessages&) = delete;
    UnitMessages& operator=(const UnitMessages&) = delete;

    // A cycle on Com<port> begins (0: a cycle on no port in particular,
    // such as a scan); its messages are named after the port.
    void BeginCycle(int port);
    // The cycle has ended: the count of repeated diagnostics is written.
    // Returns the message boxes the link showed in it, word for word, in
    // order (a control client shows them as the direct way does).
    std::vector<std::string> EndCycle();

private:
    void OnMessageBox(const char* text);
    void OnDiagnostic(const char* text);
    std::string RepeatsLine(); // with m_mutex held; empty when nothing repeated

    std::mutex m_mutex;
    int m_port = 0;
    std::string m_lastDiagnostic;
    int m_repeats = 0;
    std::vector<std::string> m_boxes; // of the cycle under way

    MessageBoxSink m_previousBox;
    DiagnosticSink m_previousDiagnostics;
    bool m_diagnostics = false; // the diagnostics sink is ours
};

} // namespace server
