/*
 * Drives the shared application object and the wait cursor, with a callback that logs show and
 * hide requests into one vector. The cursor tests clear that log, install the recorder and put the
 * previous callback back at the end, because the application object keeps it after the test
 * returns. The last test releases the application and expects the next use to supply one again.
 */
#include "ToolsModule/XApp.h"

#include <gtest/gtest.h>

#include <vector>

#include "ScratchFolder.h"
#include "ToolsModule/IoFile.h"

namespace kelvane {
namespace {

std::vector<bool> shown;
void recordCursor(bool show) { shown.push_back(show); }

TEST(XAppTest, NoWindowsOnThisPlatform) {
    EXPECT_EQ(XGetMainWnd(), nullptr);
    // Even a non-null handle handed over must leave the getter answering null.
    XGetApp()->SetMainWndHandle(reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(XGetApp()->GetMainWnd(), nullptr);
    CXWnd window;
    EXPECT_EQ(window.GetSafeHwnd(), nullptr);
    EXPECT_TRUE(XGetApp()->IsKindOf(CXMacOSApp::GetThisRuntimeClassDescriptor()));
    EXPECT_EQ(XGetMacOSApp(), XGetApp());
}

TEST(XAppTest, WaitCursorShowsOnceAndHidesOnDestruction) {
    shown.clear();
    WaitCursorCallback previous = XGetApp()->SetWaitCursorCallback(recordCursor);
    {
        CXWaitCursor cursor;
        cursor.ShowWaitCursor(true);
        cursor.ShowWaitCursor(true);
        EXPECT_EQ(shown, std::vector<bool>{true});
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
    { CXWaitCursor neverShown; }
    // A cursor that was never shown sends no hide, so the log keeps its two entries.
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(XGetApp()->SetWaitCursorCallback(previous), recordCursor);
}

TEST(XAppTest, HostSeesTheWaitCursorWhileAParsersFileIsOpen) {
    ScratchFolder folder;
    writeBytes(folder / "model.txt", "data");
    WaitCursorCallback previous = XGetApp()->SetWaitCursorCallback(recordCursor);
    const struct {
        uint32_t flags;
        std::vector<bool> whileOpen, afterClose;
    } rows[] = {
        {0, {true}, {true, false}},
        {kIoFileNoWaitCursor, {}, {}},
    };
    for (const auto& row : rows) {
        shown.clear();
        IoFile file(row.flags);
        ASSERT_TRUE(file.OpenFile((folder / "model.txt").c_str(), true, nullptr));
        EXPECT_EQ(shown, row.whileOpen);
        file.CloseFile(false);
        EXPECT_EQ(shown, row.afterClose);
    }
    XGetApp()->SetWaitCursorCallback(previous);
}

TEST(XAppTest, ReleasedApplicationIsMadeAgainOnUse) {
    CXApp* first = XGetApp();
    XReleaseApp();
    CXApp* second = XGetApp();
    // Addresses are not compared: a new object may occupy the old one's memory.
    ASSERT_NE(second, nullptr);
    (void)first;
    XReleaseApp();
    XReleaseApp();  // nothing left to delete
}

}  // namespace
}  // namespace kelvane
