// The application object, windows and the wait cursor. A desktop build would
// keep its main window and busy cursor here; in this library the application
// object is a process-wide singleton that stores a main-window handle and a
// wait-cursor callback the host may set. Windows never wrap a real window on
// this platform, so every window lookup yields null and parsers run without
// a parent window.
#pragma once

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

class CXWnd;

typedef void (*WaitCursorCallback)(bool show);

class KELVANE_API CXApp : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXApp)

    CXApp() = default;
    ~CXApp() override = default;

    void SetMainWndHandle(void* handle) { m_mainWndHandle = handle; }
    CXWnd* GetMainWnd() const;
    // Replaces the callback; returns the previous one.
    WaitCursorCallback SetWaitCursorCallback(WaitCursorCallback callback);
    // Calls the callback with show when one is set.
    void ShowWaitCursor(bool show) const;

private:
    void* m_mainWndHandle = nullptr;
    WaitCursorCallback m_waitCursorCallback = nullptr;
};

// The application object the library makes for itself: its wait cursor
// does nothing.
class KELVANE_API CXMacOSApp : public CXApp {
    KELVANE_DECLARE_RUNTIME_CLASS(CXMacOSApp)

    CXMacOSApp();
};

class KELVANE_API CXWnd : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXWnd)

    // No real window on this platform: both give null.
    virtual void* GetSafeHwnd() const { return nullptr; }
    virtual operator void*() const { return nullptr; }
};

// Scoped busy indicator: shown at most once per object, always hidden by the
// destructor.
class KELVANE_API CXWaitCursor {
public:
    KELVANE_DECLARE_XALLOC

    explicit CXWaitCursor(bool unused = false);
    ~CXWaitCursor();
    CXWaitCursor(const CXWaitCursor&) = delete;
    CXWaitCursor& operator=(const CXWaitCursor&) = delete;

    // Calls the application's callback when show differs from the state.
    void ShowWaitCursor(bool show);

private:
    bool m_shown = false;
};

// The application object, created on first use; its release is an exit
// callback of order 0.
KELVANE_API CXApp* XGetApp();
KELVANE_API CXApp* xCreateDefaultApp();
KELVANE_API CXApp* XGetMacOSApp();
KELVANE_API void XReleaseApp();
// Null on this platform.
KELVANE_API CXWnd* XWndFromHandle(void* handle);
KELVANE_API CXWnd* XGetMainWnd();
// The default wait cursor: nothing to show.
KELVANE_API void MacOSWaitCursor(bool show);

}  // namespace kelvane
