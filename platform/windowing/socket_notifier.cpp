#include "platform/windowing/socket_notifier.h"

#include <QCoreApplication>
#include <QSocketNotifier>

CSocketNotifier::CSocketNotifier() = default;

CSocketNotifier::~CSocketNotifier()
{
    Stop();
}

BOOL CSocketNotifier::Start(int fd, std::function<void()> onReadable)
{
    Stop();
    if (fd < 0 || !onReadable || !QCoreApplication::instance())
        return FALSE;
    m_onReadable = std::move(onReadable);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { Notify(); });
    return TRUE;
}

void CSocketNotifier::Stop()
{
    if (!m_notifier)
        return;
    m_notifier->setEnabled(false);
    if (m_depth > 0) {
        // Its own signal is being delivered now: it may not go under it.
        m_notifier->deleteLater();
    } else {
        delete m_notifier;
    }
    m_notifier = nullptr;
}

void CSocketNotifier::Notify()
{
    // A copy: onReadable may Start a new watch, which replaces m_onReadable.
    const std::function<void()> onReadable = m_onReadable;
    ++m_depth;
    onReadable();
    --m_depth;
}
