// What the fuzz targets share: the input as text, a scratch folder for the whole run with files
// in it rewritten for each input, a running crypto service, and the check that turns a broken
// promise into a finding. libFuzzer runs one input at a time on
// one thread, and so do these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvx::fuzz {

std::string Text(const uint8_t* data, size_t size);

// The run's scratch folder: made on first use, removed at exit.
const std::string& ScratchDir();
// Makes the scratch folder the working directory, for a parser that reads a file there. The
// corpus folders handed to the target must then be absolute paths, as scripts/fuzz gives them.
void EnterScratchDir();
// Replaces ScratchDir()/name with `content`, owner-only, and returns its path.
std::string WriteScratchFile(const std::string& name, const std::string& content);

// Installs settings that put the key store and the key material file (made here, test material)
// into the scratch folder and starts the crypto service; ends the run when it does not start.
void StartCryptoService();

// Makes the scratch folder the working directory, with a log folder in it, so that the lines a
// target logs reach the day's log file there (corpus paths must be absolute, as for
// EnterScratchDir).
void StartLog();
// The log text written since the last call (after SettleLog); the day's file is emptied.
std::string TakeLog();

// Waits until the lines logged so far are written. A target that logs calls it at the end of
// every input, so that the lines are freed within the input: libFuzzer looks for leaks after
// every input that ends with more allocations than frees, which is slow.
void SettleLog();

// Ends the run as a finding when `condition` is false: `what` is printed and the input kept.
void Check(bool condition, const char* what);

}  // namespace qvx::fuzz
