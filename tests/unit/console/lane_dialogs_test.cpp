/*
 * Covers the lane descriptions from file to dialog: reading and writing LanesInfo.dat, listing the
 * lanes of the live parameter set with their descriptions, and editing one. A line of the file is
 * a lane identifier, the byte 0x1c and a description, ended by CR LF. The parameter set decides
 * which lanes are listed, and the file only adds descriptions. File names are relative, so each
 * test works in its fixture's own directory.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "console/lane_edit_dlg.h"
#include "console/lane_setup_dlg.h"
#include "console_test_support.h"
#include "shared/merchant_parameters.h"

namespace qvx {
namespace {

using qvx::testing::ReadFile;
using qvx::testing::WriteFile;

class LaneDialogsTest : public testing::ConsoleTest {
 protected:
  // The rows of an opened Lane Setup dialog: identifier and description of each.
  static std::vector<std::pair<std::string, std::string>> Rows(CLaneSetupDlg& dialog) {
    // The dialog should be shown before this is called; the tests here read the rows only after
    // show().
    auto* list = dialog.findChild<QTableWidget*>("1027");
    std::vector<std::pair<std::string, std::string>> rows;
    for (int row = 0; row < list->rowCount(); ++row) {
      rows.emplace_back(list->item(row, 0)->text().toStdString(),
                        list->item(row, 1)->text().toStdString());
    }
    return rows;
  }
};

// The first 0x1c splits a line, so a later one stays in the description. A line without one is
// skipped, the later of two lines for lane 101 wins, and the last line needs no CR LF.
TEST_F(LaneDialogsTest, LanesFileIsReadUpToTheFirstEmptyLine) {
  struct Case {
    const char* content;
    LaneDescriptions expected;
  };
  // The literals break after \x1c because a hex escape takes in every hex digit that follows: in
  // "\x1cBack" it would swallow B, a and c.
  const Case cases[] = {
      {"101\x1c"
       "Front\r\n102\x1c"
       "Back\r\n",
       {{"101", "Front"}, {"102", "Back"}}},
      {"101\x1c"
       "Front\r\n\r\n102\x1c"
       "Back\r\n",
       {{"101", "Front"}}},
      {"no separator\r\n101\x1c"
       "A\x1c"
       "B\r\n",
       {{"101",
         "A\x1c"
         "B"}}},
      {"101\x1c"
       "Old\r\n101\x1c"
       "New\r\n",
       {{"101", "New"}}},
      {"101\x1c\r\n102\x1c"
       "Last line without end",
       {{"101", ""}, {"102", "Last line without end"}}},
  };
  for (const Case& c : cases) {
    WriteFile("LanesInfo.dat", c.content);
    // The stale entry shows that reading replaces the map's content and does not add to it.
    LaneDescriptions lanes = {{"stale", "entry"}};
    EXPECT_TRUE(CLaneSetupDlg::ReadLanesFile(lanes));
    EXPECT_EQ(lanes, c.expected) << c.content;
  }
  // A missing file is no failure: the read succeeds and leaves the map empty.
  std::remove("LanesInfo.dat");
  LaneDescriptions lanes = {{"stale", "entry"}};
  EXPECT_TRUE(CLaneSetupDlg::ReadLanesFile(lanes));
  EXPECT_TRUE(lanes.empty());
}

TEST_F(LaneDialogsTest, LanesFileIsWrittenWholeWithCrLfAndCleared) {
  // Lane 102 is given first, yet the file is expected to start with 101.
  ASSERT_TRUE(CLaneSetupDlg::WriteLanesFile({{"102", "Back"}, {"101", "Front"}}));
  EXPECT_EQ(ReadFile("LanesInfo.dat"),
            "101\x1c"
            "Front\r\n102\x1c"
            "Back\r\n");
  ASSERT_TRUE(CLaneSetupDlg::ClearLanesFile());
  // Clearing empties the file but leaves it in place.
  EXPECT_TRUE(std::filesystem::exists("LanesInfo.dat"));
  EXPECT_EQ(ReadFile("LanesInfo.dat"), "");
}

TEST_F(LaneDialogsTest, ListShowsLaneIdsWithTheirDescriptions) {
  SetParameters({});
  {
    CLaneSetupDlg dialog;
    dialog.show();
    // The default parameter set holds the single lane "0", and with no file yet its description is
    // blank.
    EXPECT_EQ(Rows(dialog), (std::vector<std::pair<std::string, std::string>>{{"0", ""}}));
  }
  WriteFile("LanesInfo.dat",
            "102\x1c"
            "Drive through\r\n");
  // A "$" separates the identifiers. Lane 101 has no line in the file and is still listed, with an
  // empty description.
  SetParameters({{kParamLaneIds, "101$102"}});
  CLaneSetupDlg dialog;
  dialog.show();
  EXPECT_EQ(Rows(dialog), (std::vector<std::pair<std::string, std::string>>{
                              {"101", ""}, {"102", "Drive through"}}));
  EXPECT_TRUE(Messages().empty());
}

// The second value has nine digits, one over the limit. In the third, the two adjacent "$" enclose
// an empty identifier, which spoils the whole list: not even 101 is shown.
TEST_F(LaneDialogsTest, MissingOrMalformedLaneIdsAreShownAndLeaveTheListEmpty) {
  struct Case {
    const char* lane_ids;
    const char* message;
  };
  const Case cases[] = {
      {"", "No LaneId(s) stored."},
      {"123456789", "Lane Id(s) are not formatted correctly -  they should be 1-8 in length."},
      {"101$$102", "Lane Id(s) are not formatted correctly -  they should be 1-8 in length."},
  };
  for (const Case& c : cases) {
    SetParameters({{kParamLaneIds, c.lane_ids}});
    // Messages accumulate over the loop, so the count is taken before the dialog is built; one
    // more afterwards means this case raised exactly one.
    const size_t before = Messages().size();
    CLaneSetupDlg dialog;
    dialog.show();
    EXPECT_TRUE(Rows(dialog).empty()) << c.lane_ids;
    ASSERT_EQ(Messages().size(), before + 1) << c.lane_ids;
    EXPECT_EQ(Messages().back(), c.message);
  }
}

// Both limits are inclusive: 50 characters and 8 digits pass, 51 and 9 do not. A description may
// be empty, an identifier may not.
TEST_F(LaneDialogsTest, EditDialogRefusesLongDescriptionsAndBadIds) {
  struct Case {
    std::string lane_id;
    std::string description;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"101", std::string(50, 'd'), nullptr},
      {"12345678", "", nullptr},
      {"101", std::string(51, 'd'), "Description is too long (50 chars max)."},
      {"", "Till", "KOLV Lane IDs must be 1-8 digits."},
      {"123456789", "Till", "KOLV Lane IDs must be 1-8 digits."},
  };
  for (const Case& c : cases) {
    CLaneEditDlg edit;
    edit.SetLaneId(c.lane_id);
    edit.SetDescription(c.description);
    edit.show();
    const size_t before = Messages().size();
    // Called directly on a dialog opened with show(), so it returns at once; a refusal leaves the
    // dialog open for correction.
    edit.accept();
    if (c.message == nullptr) {
      EXPECT_EQ(edit.result(), QDialog::Accepted) << c.lane_id;
      EXPECT_EQ(Messages().size(), before);
    } else {
      EXPECT_TRUE(edit.isVisible()) << c.lane_id;
      ASSERT_EQ(Messages().size(), before + 1);
      EXPECT_EQ(Messages().back(), c.message);
    }
  }
}

TEST_F(LaneDialogsTest, EditWithoutSelectionAsksForOne) {
  SetParameters({{kParamLaneIds, "101"}});
  CLaneSetupDlg dialog;
  dialog.show();
  // The message has to come instead of the edit dialog, since nothing in this test would close
  // one.
  dialog.OnEdit();
  EXPECT_EQ(Messages(), std::vector<std::string>{"Select the item you wish to Edit."});
}

// Lane 999 is in the file but not among the live lanes. Saving lane 101 must keep its line,
// although the list never shows it.
TEST_F(LaneDialogsTest, DescriptionEditKeepsTheOtherLinesOfTheFile) {
  WriteFile("LanesInfo.dat",
            "999\x1c"
            "Closed lane\r\n102\x1c"
            "Back\r\n");
  SetParameters({{kParamLaneIds, "101$102"}});
  CLaneSetupDlg dialog;
  dialog.show();
  dialog.findChild<QTableWidget*>("1027")->selectRow(0);
  std::string shown_id;
  // OnEdit blocks in the edit dialog's own event loop, so the input is queued beforehand; the
  // timer fires inside that loop, when the dialog is the active modal widget.
  QTimer::singleShot(0, [&] {
    auto* edit = qobject_cast<CLaneEditDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(edit, nullptr);
    shown_id = edit->findChild<QLineEdit*>("1034")->text().toStdString();
    edit->findChild<QLineEdit*>("1035")->setText("Till one");
    edit->accept();
  });
  dialog.OnEdit();
  EXPECT_EQ(shown_id, "101");
  EXPECT_EQ(ReadFile("LanesInfo.dat"),
            "101\x1c"
            "Till one\r\n102\x1c"
            "Back\r\n999\x1c"
            "Closed lane\r\n");
  // The open list shows the new description without being reopened, and still leaves out lane 999.
  EXPECT_EQ(Rows(dialog), (std::vector<std::pair<std::string, std::string>>{{"101", "Till one"},
                                                                            {"102", "Back"}}));
}

}  // namespace
}  // namespace qvx
