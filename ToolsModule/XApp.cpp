// The application object, windows and the wait cursor.
#include "ToolsModule/XApp.h"

#include <atomic>

#include "ToolsModule/ExitCallbacks.h"

namespace kelvane {

// Creates one application object on first request and routes busy-cursor changes through its
// replaceable callback. Each cursor object tracks its own shown state and reaches the callback
// through XGetApp only when that state changes. XGetApp and XReleaseApp share the object pointer
// and the ownership flag under one lock.
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXApp, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXMacOSApp, CXApp, 1)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXWnd, CXObject, 1)

namespace {

CXApp* defaultApp = nullptr;  // guarded by applicationThreadLock
int deleteApp = 0;            // 1: the library made the object and deletes it

}  // namespace

CXWnd* CXApp::GetMainWnd() const { return XWndFromHandle(m_mainWndHandle); }

WaitCursorCallback CXApp::SetWaitCursorCallback(WaitCursorCallback callback) {
    WaitCursorCallback previous = m_waitCursorCallback;
    m_waitCursorCallback = callback;
    return previous;
}

void CXApp::ShowWaitCursor(bool show) const {
    if (m_waitCursorCallback)
        m_waitCursorCallback(show);
}

CXMacOSApp::CXMacOSApp() { SetWaitCursorCallback(MacOSWaitCursor); }

CXWaitCursor::CXWaitCursor(bool) {}

CXWaitCursor::~CXWaitCursor() {
    if (m_shown)
        ShowWaitCursor(false);
}

void CXWaitCursor::ShowWaitCursor(bool show) {
    // Returning before XGetApp keeps a cursor that was never shown from creating the application
    // object.
    if (show == m_shown)
        return;
    // XGetApp has dropped its lock by the time the callback runs.
    XGetApp()->ShowWaitCursor(show);
    m_shown = show;
}

CXApp* XGetApp() {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!defaultApp) {
        defaultApp = xCreateDefaultApp();
        deleteApp = 1;
        AddApplicationExitCallback(XReleaseApp, 0);
    }
    return defaultApp;
}

CXApp* xCreateDefaultApp() { return new CXMacOSApp; }

CXApp* XGetMacOSApp() { return XGetApp(); }

void XReleaseApp() {
    CXSingleLock lock(&applicationThreadLock, true);
    // The flag is 0 before the first XGetApp and after a release, so a repeated call deletes
    // nothing.
    if (deleteApp != 1)
        return;
    delete defaultApp;
    defaultApp = nullptr;
    deleteApp = 0;
}

CXWnd* XWndFromHandle(void*) { return nullptr; }

CXWnd* XGetMainWnd() { return XGetApp()->GetMainWnd(); }

void MacOSWaitCursor(bool) {}

}  // namespace kelvane
