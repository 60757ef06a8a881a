// Running a piece of a test as a user other than root, for what root's privileges would hide (a
// file that the server's user may not read). The piece runs in a forked child, so it must take no
// lock that another thread of the test may hold, and it should not log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qvx::testing {

// The user that RunAsOtherUser becomes: nobody.
inline constexpr uid_t kOtherUser = 65534;

// Runs `piece` in a child process as kOtherUser (with its group and no supplementary groups)
// and gives the text it returned; nullopt when this process is not root and so cannot become
// another user. A child that could not change its user, or ended otherwise, gives
// "(the child failed)".
std::optional<std::string> RunAsOtherUser(const std::function<std::string()>& piece);

}  // namespace qvx::testing
