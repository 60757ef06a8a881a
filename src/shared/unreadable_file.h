// Why a file that the server reads cannot be read, with the fix when the system's reason is a
// missing permission: the file's owner and mode, or the folder on its path that the user the
// server runs as may not enter. Keeps no state; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvx {

// Who may read the file once it is mended.
enum class FileReaders {
  kOwnerOnly,  // it holds secrets: the user the server runs as alone
  kAnyone,     // others may read it too
};

// The name of the user `uid`, or its number when the system has no name for it.
std::string UserName(uid_t uid);

// `path` as one word of a shell command: as it stands, or in single quotes when it holds a blank
// or another character that the shell would take apart.
std::string ShellWord(const std::string& path);

// " cannot be read: <the system's text of `error`>", the rest of a sentence that begins with what
// the file is and its path. For EACCES what denies the read and the fix follow, for example
// "; it belongs to root with mode 0600, and the server runs as qvx: give it to that user (chown
// qvx /etc/qvx/keymaterial.ini)".
std::string UnreadableFileProblem(const std::string& path, int error, FileReaders readers);

}  // namespace qvx
