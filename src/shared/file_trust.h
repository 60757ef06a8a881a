// Whether a file that steers the server (its settings, keys, parameters, trusted certificates)
// can be trusted: nobody but the user the server runs as and root may change or replace it. As
// ssh's strict modes require of a user's keys, every component of its path, from "/" down to the
// file, must belong to that user or to root and must not be writable by group or others. A folder
// that belongs to root and has the sticky bit (like /tmp) is trusted though others may write it:
// they cannot rename or remove what they do not own in it. A symbolic link must belong to that
// user or to root, and the path of its target is checked by the same rule. The path is walked
// one component at a time as the kernel resolves it, so the file judged is the one that opens: a
// link's target goes on from the link's folder (or from "/"), and ".." leads above the folder
// actually reached, never above the text before it. The walk ends at the first component that
// does not exist or cannot be looked at, since nothing below it can be opened either. Keeps no
// state; any thread.
#pragma once

#include <string>

namespace qvx {

// "" when the file at `path` (relative to the working directory or absolute) can be trusted, or
// when it does not exist. Otherwise what is wrong and the fix, as the rest of a sentence that
// begins with what the file is and its path: " is writable by group or others; remove their
// write permission (chmod go-w /etc/qvx.ini)", " is in the folder /srv, which does not belong
// ...".
std::string FileTrustProblem(const std::string& path);

}  // namespace qvx
