/*
 * Turns the errno of a failed read into the rest of an error sentence, and for EACCES probes the
 * file system to find what denied it. The folders on the path are tried first, then the file's own
 * owner and mode, and the first obstacle found picks the advice. The probes run after the failure,
 * so they describe the present state.
 */
#include "shared/unreadable_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "platform/system_error.h"

namespace qvx {
namespace {

// The mask drops the file type bits: st_mode 0100640 gives "0640".
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The first folder on the path to `path` that the user the server runs as may not enter, or ""
// when it may enter them all.
std::string FolderNotEntered(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return "";
  std::filesystem::path folder;
  // Stops before the last part, the file itself: for /etc/qvx/a.ini it tries /, /etc and /etc/qvx.
  for (auto part = absolute.begin(); part != absolute.end() && std::next(part) != absolute.end();
       ++part) {
    folder /= *part;
    // AT_EACCESS tests the effective user, the one named in the message; other errors, such as a
    // missing folder, are passed over.
    if (faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
      return folder.string();
    }
  }
  return "";
}

}  // namespace

std::string UserName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A failed lookup, including an entry too long for the buffer, falls back to the number.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string ShellWord(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string UnreadableFileProblem(const std::string& path, int error, FileReaders readers) {
  const std::string problem = " cannot be read: " + platform::SystemErrorText(error);
  if (error != EACCES) return problem;
  const std::string user = UserName(geteuid());
  struct stat status {};
  // Must precede the stat of the file, which would itself fail below a folder that may not be
  // entered.
  if (const std::string folder = FolderNotEntered(path); !folder.empty()) {
    const std::string owner =
        stat(folder.c_str(), &status) == 0
            ? " (owner " + UserName(status.st_uid) + ", mode " + Mode(status.st_mode) + ")"
            : "";
    return problem + "; the server runs as " + user + ", which may not enter the folder " + folder +
           owner + ": move the file into a folder that " + user + " may enter";
  }
  if (stat(path.c_str(), &status) != 0) return problem;
  const std::string denied = problem + "; it belongs to " + UserName(status.st_uid) +
                             " with mode " + Mode(status.st_mode) + ", and the server runs as " +
                             user;
  const std::string word = ShellWord(path);
  // The owner is already right here, so only the mode needs changing.
  if (status.st_uid == geteuid())
    return denied + ": let its owner read it (chmod u+r " + word + ")";
  return denied + ": give it to that user (chown " + user + " " + word + ")" +
         (readers == FileReaders::kAnyone ? " or let others read it (chmod o+r " + word + ")" : "");
}

}  // namespace qvx
