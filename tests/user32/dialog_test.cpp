// Dialog 101 from the program's resources: creation, its controls and their
// numbers, visibility, and destruction (only by the owner thread).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "recorder.h"
#include "resource.h"
#include "under_wine.h"

namespace {

// Exercises the user32 dialog calls on a dialog made by CreateStatusDialog and compares return
// values, last-error codes and control texts with what Windows documents. Each test stores its
// window in m_hDlg before asserting on it, so a test that stops early still has its window
// destroyed by TearDown. Messages that reach the dialog procedure collect in a record shared by
// the whole program, which SetUp empties so that a test sees only its own.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { ClearRecordedMessages(); }
    void TearDown() override {
        // Some tests destroy the window themselves and leave the old handle in m_hDlg, so IsWindow
        // is asked first. TearDown runs on the test's own thread, the one that created the window
        // and may destroy it.
        if (m_hDlg && IsWindow(m_hDlg)) DestroyWindow(m_hDlg);
    }
    HWND m_hDlg = nullptr;
};

std::string ItemText(HWND hDlg, int nId) {
    // The initial text shows up in the result if the call writes nothing, so a failed read is not
    // mistaken for an empty field.
    char szText[64] = "unchanged";
    GetDlgItemTextA(hDlg, nId, szText, sizeof szText);
    return szText;
}

TEST_F(DialogTest, CreateCallsInitDialogWithTheParameterBeforeReturning) {
    m_hDlg = CreateStatusDialog(0x5EED);
    ASSERT_NE(m_hDlg, nullptr);
    // Windows sends WM_SETFONT first; WM_INITDIALOG comes once, before the return.
    int nInitDialogs = 0;
    for (const auto& message : RecordedMessages()) {
        if (message.uMsg != static_cast<UINT>(WM_INITDIALOG)) continue;
        ++nInitDialogs;
        EXPECT_EQ(message.hWnd, m_hDlg);
        EXPECT_EQ(message.lParam, 0x5EED);
    }
    EXPECT_EQ(nInitDialogs, 1);
    EXPECT_TRUE(IsWindow(m_hDlg));
}

TEST_F(DialogTest, UnknownTemplateIsNotFound) {
    // Cleared so that the code checked below must come from the failing call.
    SetLastError(0);
    EXPECT_EQ(CreateDialogParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(999), NULL,
                                 RecordingDlgProc, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_TRUE(RecordedMessages().empty());
}

TEST_F(DialogTest, TemplateStartsHiddenAndShowWindowReturnsThePreviousState) {
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    // The result is the earlier visibility, not success: hidden gives FALSE, then visible gives
    // TRUE twice, then hidden gives FALSE again.
    EXPECT_FALSE(ShowWindow(m_hDlg, SW_SHOW));
    EXPECT_TRUE(ShowWindow(m_hDlg, SW_SHOW));
    EXPECT_TRUE(ShowWindow(m_hDlg, SW_HIDE));
    EXPECT_FALSE(ShowWindow(m_hDlg, SW_HIDE));
}

TEST_F(DialogTest, EachFieldStartsEmptyAndReadsBackTheNumberWritten) {
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    for (int nId :
         {IDC_AVG_SEND_BPS, IDC_AVG_RECV_BPS, IDC_CUR_SEND_BPS, IDC_CUR_RECV_BPS, IDC_CONNECTION}) {
        SCOPED_TRACE(nId);
        // Starts TRUE so that the FALSE expected below must have been written by the call; the
        // returned 0 alone could also mean a field that holds "0".
        BOOL bTranslated = TRUE;
        EXPECT_EQ(ItemText(m_hDlg, nId), "");
        EXPECT_EQ(GetDlgItemInt(m_hDlg, nId, &bTranslated, FALSE), 0u);
        EXPECT_FALSE(bTranslated);

        // Read as signed, this value would appear as -1294967296.
        ASSERT_TRUE(SetDlgItemInt(m_hDlg, nId, 3000000000u, FALSE));  // above 2^31
        EXPECT_EQ(ItemText(m_hDlg, nId), "3000000000");
        EXPECT_EQ(GetDlgItemInt(m_hDlg, nId, &bTranslated, FALSE), 3000000000u);
        EXPECT_TRUE(bTranslated);
    }
}

TEST_F(DialogTest, SignedNumbersAndTextThatIsNoNumber) {
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    BOOL bTranslated = FALSE;
    // As a UINT, -5 is 4294967291; the final TRUE is what makes the field show "-5".
    ASSERT_TRUE(SetDlgItemInt(m_hDlg, IDC_CONNECTION, static_cast<UINT>(-5), TRUE));
    EXPECT_EQ(ItemText(m_hDlg, IDC_CONNECTION), "-5");
    EXPECT_EQ(static_cast<int>(GetDlgItemInt(m_hDlg, IDC_CONNECTION, &bTranslated, TRUE)), -5);
    EXPECT_TRUE(bTranslated);

    // The same bits would be -1 if taken as signed.
    ASSERT_TRUE(SetDlgItemInt(m_hDlg, IDC_CONNECTION, 0xFFFFFFFFu, FALSE));
    EXPECT_EQ(ItemText(m_hDlg, IDC_CONNECTION), "4294967295");
}

TEST_F(DialogTest, ASignIsNoUnsignedNumber) {
    TODO_WINE("GetDlgItemInt with bSigned FALSE accepts a minus sign");
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    ASSERT_TRUE(SetDlgItemInt(m_hDlg, IDC_CONNECTION, static_cast<UINT>(-5), TRUE));
    BOOL bTranslated = TRUE;
    GetDlgItemInt(m_hDlg, IDC_CONNECTION, &bTranslated, FALSE);
    EXPECT_FALSE(bTranslated);
}

TEST_F(DialogTest, TextIsCutToTheBufferAndTerminated) {
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    ASSERT_TRUE(SetDlgItemInt(m_hDlg, IDC_AVG_SEND_BPS, 123456u, FALSE));
    // Four bytes hold three digits and the terminator, so "123456" becomes "123" and the returned
    // count, 3, leaves the terminator out.
    char szText[4] = "xyz";
    EXPECT_EQ(GetDlgItemTextA(m_hDlg, IDC_AVG_SEND_BPS, szText, sizeof szText), 3u);
    EXPECT_STREQ(szText, "123");
}

TEST_F(DialogTest, ControlIdNotInTheTemplateFails) {
    TODO_WINE("SetDlgItemInt returns TRUE for any control id");
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    SetLastError(0);
    // The template's edit fields are 1001 to 1005, so 1006 names no control.
    EXPECT_FALSE(SetDlgItemInt(m_hDlg, 1006, 1, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
}

TEST_F(DialogTest, OnlyTheOwnerThreadDestroysAndThenTheWindowIsGone) {
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    BOOL bDestroyed = TRUE;
    DWORD dwError = 0;
    // The last error is kept per thread, so it is read inside the lambda; the join completes both
    // writes before they are checked.
    std::thread([&] {
        bDestroyed = DestroyWindow(m_hDlg);
        dwError = GetLastError();
    }).join();
    EXPECT_FALSE(bDestroyed);
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refused call must leave the window intact, so that its owner can still destroy it next.
    EXPECT_TRUE(IsWindow(m_hDlg));

    ASSERT_TRUE(DestroyWindow(m_hDlg));
    bool bGotDestroy = false;  // Windows sends WM_NCDESTROY after it
    for (const auto& message : RecordedMessages())
        bGotDestroy = bGotDestroy || message.uMsg == static_cast<UINT>(WM_DESTROY);
    EXPECT_TRUE(bGotDestroy);
    EXPECT_FALSE(IsWindow(m_hDlg));
}

TEST_F(DialogTest, ADestroyedWindowIsAnInvalidHandle) {
    TODO_WINE("a second DestroyWindow fails with error 5 and SetDlgItemInt succeeds");
    m_hDlg = CreateStatusDialog();
    ASSERT_NE(m_hDlg, nullptr);
    ASSERT_TRUE(DestroyWindow(m_hDlg));
    // Cleared after the successful destruction, so the code checked belongs to the second attempt.
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(m_hDlg));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(SetDlgItemInt(m_hDlg, IDC_CONNECTION, 1, FALSE));
}

}  // namespace
