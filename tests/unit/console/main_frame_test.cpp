/*
 * Drives the main window on the offscreen platform: its menus, toolbar and status panes, hiding to
 * the tray when minimised, and leaving through Exit. Whether a tray exists is assumed through a
 * static switch set before a frame is built. Tray clicks are simulated by calling OnTrayNotify,
 * whose result tells whether the click restored the window.
 */
#include "console/main_frame.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include "console/qvx_view.h"
#include "console_test_support.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

class MainFrameTest : public testing::ConsoleTest {
 protected:
  // The switch is static and outlasts a test, so setting it here undoes the `false` that the test
  // without a tray leaves behind.
  MainFrameTest() { CMainFrame::AssumeSystemTrayForTesting(true); }

  static void Minimise(CMainFrame& frame) {
    frame.showMinimized();
    QCoreApplication::processEvents();
    // The second pass picks up work queued while the state change was being handled, so the window
    // has settled before a test looks at it.
    QCoreApplication::processEvents();
  }
};

TEST_F(MainFrameTest, HasItsMenusToolbarStatusPanesAndNoCloseButton) {
  CMainFrame frame;
  EXPECT_EQ(frame.windowTitle(), "Zentrix");
  QStringList menus;
  for (QAction* menu : frame.menuBar()->actions()) menus << menu->text();
  EXPECT_EQ(menus, (QStringList{"&File", "Setup", "&Help"}));
  EXPECT_EQ(frame.ExitAction()->text(), "E&xit");
  EXPECT_EQ(frame.SetupAction()->text(), "&Merchant Parameters");
  EXPECT_EQ(frame.SetupAction()->statusTip(), "Setup Merchant Parameters");
  EXPECT_EQ(frame.SetupAction()->toolTip(), "Setup");
  EXPECT_EQ(frame.AboutAction()->text(), "&About");
  auto* toolbar = frame.findChild<QToolBar*>();
  ASSERT_NE(toolbar, nullptr);
  // The separator counts as an action, hence three for two buttons.
  ASSERT_EQ(toolbar->actions().size(), 3);
  EXPECT_EQ(toolbar->actions()[0], frame.SetupAction());
  EXPECT_TRUE(toolbar->actions()[1]->isSeparator());
  EXPECT_EQ(toolbar->actions()[2], frame.AboutAction());
  QStringList panes;
  // The comparison depends on the order of the status bar's child labels.
  for (QLabel* pane : frame.statusBar()->findChildren<QLabel*>()) panes << pane->text();
  EXPECT_EQ(panes, (QStringList{"Ready", "CAP", "NUM", "SCRL"}));
  EXPECT_FALSE(frame.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(frame.HasTrayIcon());
  EXPECT_EQ(frame.findChild<QSystemTrayIcon*>()->toolTip(), "VK 5.10");
}

TEST_F(MainFrameTest, MinimisingHidesToTheTrayOnlyWhenAskedAndDoubleClickRestores) {
  SetParameters({{kParamTrayWhenMinimized, "N"}});
  {
    CMainFrame frame;
    frame.show();
    Minimise(frame);
    EXPECT_TRUE(frame.isVisible());
    // The window was never hidden, so the double click has nothing to restore.
    EXPECT_FALSE(frame.OnTrayNotify(QSystemTrayIcon::DoubleClick));
  }
  SetParameters({{kParamTrayWhenMinimized, "Y"}});
  CMainFrame frame;
  frame.show();
  Minimise(frame);
  EXPECT_FALSE(frame.isVisible());
  // A single click must leave the window hidden; only the double click brings it back, and no
  // longer minimised.
  EXPECT_FALSE(frame.OnTrayNotify(QSystemTrayIcon::Trigger));
  EXPECT_FALSE(frame.isVisible());
  EXPECT_TRUE(frame.OnTrayNotify(QSystemTrayIcon::DoubleClick));
  EXPECT_TRUE(frame.isVisible());
  EXPECT_FALSE(frame.isMinimized());
}

TEST_F(MainFrameTest, WithoutATrayTheMinimisedWindowStaysReachable) {
  SetParameters({{kParamTrayWhenMinimized, "Y"}});
  CMainFrame::AssumeSystemTrayForTesting(false);
  CMainFrame frame;
  EXPECT_FALSE(frame.HasTrayIcon());
  frame.show();
  Minimise(frame);
  // The parameter asks for hiding, but without an icon nothing could bring the window back, so it
  // stays visible.
  EXPECT_TRUE(frame.isVisible());
}

TEST_F(MainFrameTest, ExitStopsTheInterfacesBeforeTheWindowGoes) {
  CMainFrame frame;
  frame.show();
  frame.ExitAction()->trigger();
  EXPECT_FALSE(frame.isVisible());
  // Log() waits for the queued lines to be written, so a message logged during the exit is in the
  // text.
  EXPECT_NE(Log().find("Interfaces Stopped."), std::string::npos);
}

}  // namespace
}  // namespace qvx
