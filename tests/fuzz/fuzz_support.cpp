/*
 * Gives the fuzz targets one scratch folder that the other helpers build on: key files, rewritten
 * inputs and the day's log all go there. Settings, services and working directory belong to the
 * whole process, so a target sets them up once. A target that reads its log calls StartLog() first
 * and TakeLog() after an input.
 */
#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/clock.h"
#include "shared/crypto_service.h"
#include "shared/logger.h"
#include "shared/settings.h"
#include "support/key_material.h"
#include "support/temp_dir.h"

namespace qvx::fuzz {

std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

const std::string& ScratchDir() {
  static const testing::TempDir dir;
  return dir.path();
}

void EnterScratchDir() { std::filesystem::current_path(ScratchDir()); }

std::string WriteScratchFile(const std::string& name, const std::string& content) {
  const std::string path = ScratchDir() + "/" + name;
  testing::WriteFile(path, content);
  chmod(path.c_str(), 0600);
  return path;
}

void StartCryptoService() {
  Settings settings = CurrentSettings();
  settings.key_store = ScratchDir() + "/keys";
  settings.key_material_file = ScratchDir() + "/keymaterial.ini";
  InstallSettings(settings);
  testing::WriteKeyMaterialFile(settings.key_material_file, std::string(60, 'A'),
                                std::string(70, 'B'));
  Check(GetCryptoService().Start(), "the crypto service starts");
}

void StartLog() {
  EnterScratchDir();
  Check(MakeLogFolder(), "the log folder is made");
}

std::string TakeLog() {
  SettleLog();
  const std::string path = LogFilePath(platform::LocalTime(platform::Now()), false);
  const std::string text = testing::ReadFile(path);
  // Emptied in place, so the next call returns only newer lines. Without the SettleLog() above,
  // late lines would turn up in the next input's text.
  truncate(path.c_str(), 0);
  return text;
}

void SettleLog() { GetLogger().FlushForTesting(); }

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace qvx::fuzz
