// CSocketNotifier: a descriptor watched from the message loop, so that a
// window can talk with a server over a socket without its thread ever
// waiting on it. It calls the given function whenever the descriptor has
// input to read, or its peer has closed or failed (a read then says which),
// from the message loop of the window's thread: the program's own and that
// of a message box alike. Nothing here reads, writes or closes the
// descriptor; it stays its owner's.
#pragma once

#include <functional>

#include "platform/common/wintypes.h"

class QSocketNotifier;

class CSocketNotifier {
public:
    CSocketNotifier();
    ~CSocketNotifier(); // Stop()
    CSocketNotifier(const CSocketNotifier&) = delete;
    CSocketNotifier& operator=(const CSocketNotifier&) = delete;

    // Starts watching the open descriptor, in place of any descriptor
    // watched before. onReadable is called again and again for as long as
    // input is waiting, so it must read what has come (or Stop). It may be
    // called again from inside itself, when it runs a message loop (shows a
    // message box) while more input comes. FALSE, and nothing watched, for
    // a negative descriptor, an empty function or without an application
    // object.
    BOOL Start(int fd, std::function<void()> onReadable);

    // Stops watching: onReadable is not called again, even when this is
    // called from inside it. Stop the watch before the descriptor is
    // closed. The notifier itself must not be destroyed from inside
    // onReadable.
    void Stop();

    // TRUE between a successful Start and Stop.
    BOOL IsWatching() const { return m_notifier != nullptr; }

private:
    void Notify();

    QSocketNotifier* m_notifier = nullptr;
    std::function<void()> m_onReadable;
    int m_depth = 0; // how many calls of onReadable are running
};
