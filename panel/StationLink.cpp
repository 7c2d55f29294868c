#include "panel/StationLink.h"

#include <chrono>
#include <utility>

#include "control/SocketPath.h"

CStationLink::CStationLink(LineHandler onLine, ClosedHandler onClosed)
    : m_onLine(std::move(onLine)), m_onClosed(std::move(onClosed))
{
}

CStationLink::~CStationLink()
{
    Leave();
}

BOOL CStationLink::Connect(std::string* error)
{
    m_absent = false;
    if (m_client.Connected())
        return TRUE;
    const std::string path = control::DefaultSocketPath();
    if (path.empty()) {
        m_absent = true;
        if (error)
            *error = "no runtime directory (XDG_RUNTIME_DIR) to find the server's socket in";
        return FALSE;
    }
    if (!m_client.Connect(path, error)) {
        m_absent = m_client.ServerAbsent();
        return FALSE;
    }
    if (!m_notifier.Start(m_client.Descriptor(), [this] { OnReadable(); })) {
        m_client.Close();
        if (error)
            *error = "the connection cannot be watched";
        return FALSE;
    }
    return TRUE;
}

BOOL CStationLink::IsConnected() const
{
    return m_client.Connected() ? TRUE : FALSE;
}

BOOL CStationLink::ServerAbsent() const
{
    return m_absent ? TRUE : FALSE;
}

BOOL CStationLink::Send(const control::Request& request, std::string* error)
{
    if (!m_client.Connected()) {
        if (error)
            *error = "not connected";
        return FALSE;
    }
    // A request line is small: only a server that has stopped reading
    // leaves no room for it, and the window does not wait for that one.
    if (m_client.Send(request, error, std::chrono::milliseconds(0)))
        return TRUE;
    Drop();
    return FALSE;
}

void CStationLink::Drop()
{
    m_notifier.Stop();
    m_client.Close(false);
    m_queue.clear();
}

void CStationLink::Leave()
{
    m_notifier.Stop();
    if (m_client.Connected())
        m_client.Close(true);
    m_queue.clear();
}

void CStationLink::OnReadable()
{
    std::string error;
    const bool open = m_client.ReadAvailable(
        [this](const control::ServerLine& line) { m_queue.push_back(Item{false, line, {}}); }, &error);
    if (!open) {
        // The client has closed its end already.
        m_notifier.Stop();
        m_queue.push_back(Item{true, {}, error});
    }
    HandleQueued();
}

void CStationLink::HandleQueued()
{
    // A handler that shows a message box runs a message loop, and input that
    // comes meanwhile lands here again: it waits in the queue for its turn.
    if (m_handling)
        return;
    m_handling = true;
    while (!m_queue.empty()) {
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        if (item.closed) {
            m_onClosed(item.reason);
        } else {
            m_onLine(item.line);
        }
    }
    m_handling = false;
}
