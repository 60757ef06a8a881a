// The lanes file "LanesInfo.dat": any content reads into lane descriptions, and what was read is
// what reads back after the descriptions were written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/lane_setup_dlg.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvx::fuzz::EnterScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx;
  fuzz::WriteScratchFile(CLaneSetupDlg::kLanesFile, fuzz::Text(data, size));
  LaneDescriptions lanes;
  fuzz::Check(CLaneSetupDlg::ReadLanesFile(lanes), "a readable lanes file reads");
  fuzz::Check(CLaneSetupDlg::WriteLanesFile(lanes), "the descriptions are written");
  LaneDescriptions again;
  fuzz::Check(CLaneSetupDlg::ReadLanesFile(again), "a written lanes file reads");
  fuzz::Check(again == lanes, "written descriptions read back unchanged");
  return 0;
}
