/*
 * Checks the About box against the live parameter set: its partner name comes from there, while
 * title, version text, blue labels and white background are fixed. The labels are found by object
 * name.
 */
#include "console/about_dlg.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "console_test_support.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

using AboutDlgTest = testing::ConsoleTest;

TEST_F(AboutDlgTest, ShowsTheLivePartnerNameAndVersionInBlueOnWhite) {
  SetParameters({{kParamPartnerName, "Corner Deli"}});
  CAboutDlg about;
  EXPECT_EQ(about.windowTitle(), "About");
  auto* partner = about.findChild<QLabel*>("1015");
  auto* version = about.findChild<QLabel*>("1021");
  ASSERT_NE(partner, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(partner->text(), "Corner Deli");
  EXPECT_EQ(version->text(), "VK 5.10");
  for (QLabel* label : {partner, version}) {
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  }
  EXPECT_EQ(about.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_TRUE(about.autoFillBackground());

  // The set is replaced while the first box still exists, and a second box built afterwards has to
  // show the new name.
  SetParameters({{kParamPartnerName, "New Partner"}});
  CAboutDlg after_reload;
  EXPECT_EQ(after_reload.findChild<QLabel*>("1015")->text(), "New Partner");
}

}  // namespace
}  // namespace qvx
