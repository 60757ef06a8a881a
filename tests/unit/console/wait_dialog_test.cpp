/*
 * Checks that the wait dialog keeps its owner window disabled while it is up, and that the owner
 * is enabled again only when the dialog that disabled it goes away, through DestroyWindow or
 * destruction.
 */
#include "console/wait_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>

#include "console_test_support.h"

namespace qvx {
namespace {

class WaitDialogTest : public testing::ConsoleTest {
 protected:
  WaitDialogTest() { main_.show(); }

  QMainWindow main_;
};

// sendEvent delivers directly, without the event queue, so the key has been handled when this
// returns.
void Press(QWidget* widget, Qt::Key key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
}

TEST_F(WaitDialogTest, EnterAndEscapeLeaveTheBoxUpAndTheOwnerDisabled) {
  CWaitDialog wait;
  // No owner is passed, yet the visible main window is the one expected to be disabled.
  ASSERT_TRUE(wait.Create(nullptr));
  wait.SetText("Starting the Main Worker ...");
  Press(&wait, Qt::Key_Return);
  Press(&wait, Qt::Key_Escape);
  EXPECT_TRUE(wait.isVisible());
  EXPECT_FALSE(main_.isEnabled());
  EXPECT_EQ(wait.findChild<QLabel*>("1005")->text(), "Starting the Main Worker ...");
  wait.DestroyWindow();
  EXPECT_FALSE(wait.isVisible());
  EXPECT_TRUE(main_.isEnabled());
}

TEST_F(WaitDialogTest, OnlyTheDialogThatDisabledTheOwnerEnablesIt) {
  auto first = std::make_unique<CWaitDialog>();
  first->Create(&main_);
  {
    // This one finds the owner already disabled, so its destruction must leave it that way.
    CWaitDialog second;
    second.Create(&main_);
  }
  EXPECT_FALSE(main_.isEnabled());
  first.reset();
  EXPECT_TRUE(main_.isEnabled());
}

}  // namespace
}  // namespace qvx
