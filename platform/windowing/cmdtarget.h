// CCmdTarget: the root of the classes that receive messages and commands,
// and the message maps that bind them to handlers.
//
// A class with handlers declares DECLARE_MESSAGE_MAP() and lists its
// entries between BEGIN_MESSAGE_MAP(Class, Base) and END_MESSAGE_MAP(); a
// message that a class's map does not handle goes on to its base's map, and
// from the last map to the platform's default handling.
#pragma once

#include "platform/windowing/windef.h"
#include "platform/windowing/winuser.h"

class CCmdTarget;

using AFX_PMSG = void (CCmdTarget::*)();
using AFX_PMSG_ICON = HICON (CCmdTarget::*)();
using AFX_PMSG_ID = void (CCmdTarget::*)(UINT_PTR);

// Which member pointer of an entry is set, and so how it is called.
enum class AfxSig {
    end,   // terminates a map
    vv,    // void Handler()
    hv,    // HICON Handler(): its result is the message's result
    vw,    // void Handler(UINT_PTR): the message's wParam
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // WM_...
    UINT nCode;     // notification code, for WM_COMMAND
    UINT nID;       // command or control id, for WM_COMMAND
    AfxSig nSig;
    AFX_PMSG pfn;
    AFX_PMSG_ICON pfnIcon;
    AFX_PMSG_ID pfnId;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the last map
    const AFX_MSGMAP_ENTRY* lpEntries;
};

class CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Runs the handler that this object's maps bind to the command and
    // returns TRUE; FALSE when none does (nothing runs).
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

    virtual const AFX_MSGMAP* GetMessageMap() const;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();

    // The first entry of this object's maps, most derived first, for the
    // message (and for WM_COMMAND the code and id); null if there is none.
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const;
};

#define DECLARE_MESSAGE_MAP()                              \
protected:                                                 \
    static const AFX_MSGMAP* GetThisMessageMap();          \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                 \
    {                                                                               \
        using ThisClass [[maybe_unused]] = theClass;                                \
        using TheBaseClass = baseClass;                                             \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                         \
            {0, 0, 0, AfxSig::end, nullptr, nullptr, nullptr}                     \
        };                                                                        \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, entries}; \
        return &messageMap;                                                       \
    }

#define ON_WM_PAINT() \
    {WM_PAINT, 0, 0, AfxSig::vv, static_cast<AFX_PMSG>(&ThisClass::OnPaint), nullptr, nullptr},

#define ON_WM_QUERYDRAGICON()                             \
    {WM_QUERYDRAGICON, 0, 0, AfxSig::hv, nullptr,         \
     static_cast<AFX_PMSG_ICON>(&ThisClass::OnQueryDragIcon), nullptr},

// A timer of the window has run out: OnTimer(UINT_PTR nIDEvent).
#define ON_WM_TIMER()                                     \
    {WM_TIMER, 0, 0, AfxSig::vw, nullptr, nullptr,        \
     static_cast<AFX_PMSG_ID>(&ThisClass::OnTimer)},

// A command by id; the handler is named with its class (CWinApp::OnHelp).
#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, CN_COMMAND, static_cast<UINT>(id), AfxSig::vv, static_cast<AFX_PMSG>(&memberFxn), nullptr, nullptr},

// A click of the control with this id; the handler is a member of the class.
#define ON_BN_CLICKED(id, memberFxn)                                      \
    {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), AfxSig::vv,           \
     static_cast<AFX_PMSG>(&ThisClass::memberFxn), nullptr, nullptr},
