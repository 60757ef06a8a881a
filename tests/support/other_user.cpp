/*
 * Forks a child that drops root and pipes the piece's text back; its exit status tells whether
 * that text is complete.
 */
#include "support/other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvx::testing {

std::optional<std::string> RunAsOtherUser(const std::function<std::string()>& piece) {
  if (geteuid() != 0) return std::nullopt;
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return "(the child failed)";
  const pid_t child = fork();
  if (child < 0) {
    close(result_pipe[0]);
    close(result_pipe[1]);
    return "(the child failed)";
  }
  if (child == 0) {
    close(result_pipe[0]);
    // Groups change first, since after setuid the child lacks the privilege for it.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
    const std::string text = piece();
    for (size_t written = 0; written < text.size();) {
      const ssize_t count = write(result_pipe[1], text.data() + written, text.size() - written);
      if (count <= 0) _exit(3);
      written += static_cast<size_t>(count);
    }
    _exit(0);
  }
  // With this write end open, the read loop would never see the end.
  close(result_pipe[1]);
  std::string text;
  char buffer[4096];
  // Reading precedes waitpid because a child whose text overfills the pipe blocks until it is
  // drained.
  for (ssize_t count; (count = read(result_pipe[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(count));
  }
  close(result_pipe[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "(the child failed)";
  }
  return text;
}

}  // namespace qvx::testing
