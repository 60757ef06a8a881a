#include "shared/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <system_error>

namespace qvx {
namespace {

// The kernel's own limit on the links of one path: a path with more cannot be opened.
constexpr int kMaxLinks = 40;

bool OwnerTrusted(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == geteuid();
}

// `subject` is "" for the file itself, else names the folder or link and ends in ", which".
std::string NotOwned(const std::string& subject) {
  return subject +
         " does not belong to the user the server runs as or to root; give it to one of them "
         "(chown)";
}

std::string Writable(const std::string& subject, const std::string& path) {
  return subject + " is writable by group or others; remove their write permission (chmod go-w " +
         path + ")";
}

// What makes the folder or file at `path` (not a link; `status` its lstat) untrusted, or "".
// `file` tells whether it is the file itself rather than a folder on the way to it.
std::string Problem(const std::filesystem::path& path, const struct stat& status, bool file) {
  const std::string subject = file ? "" : " is in the folder " + path.string() + ", which";
  if (!OwnerTrusted(status)) return NotOwned(subject);
  const bool sticky_root_folder =
      !file && S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root_folder) {
    return Writable(subject, path.string());
  }
  return "";
}

// Puts the components of `path` before those `ahead`, leaving out the empty ones and ".".
void PutAhead(const std::filesystem::path& path, std::deque<std::filesystem::path>& ahead) {
  std::deque<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  ahead.insert(ahead.begin(), parts.begin(), parts.end());
}

// Walks `path` from "/" as the kernel resolves it, one component at a time: `reached` is always
// a folder reached without links, all of whose components were checked, a link's target goes on
// from the link's folder (or from "/" when absolute), and ".." leads to the folder above the one
// reached.
std::string CheckPath(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return "";
  std::deque<std::filesystem::path> ahead;
  PutAhead(absolute, ahead);
  std::filesystem::path reached = "/";
  struct stat status {};
  if (lstat(reached.c_str(), &status) != 0) return "";
  std::string problem = Problem(reached, status, ahead.empty());
  int links = kMaxLinks;
  while (problem.empty() && !ahead.empty()) {
    const std::filesystem::path part = ahead.front();
    ahead.pop_front();
    if (part == "..") {
      reached = reached.parent_path();
      continue;
    }
    const std::filesystem::path next = reached / part;
    if (lstat(next.c_str(), &status) != 0) return "";
    if (!S_ISLNK(status.st_mode)) {
      problem = Problem(next, status, ahead.empty());
      reached = next;
      continue;
    }
    if (!OwnerTrusted(status)) {
      return NotOwned(" is reached through the link " + next.string() + ", which");
    }
    const std::filesystem::path target = std::filesystem::read_symlink(next, error);
    if (error || --links < 0) return "";
    if (target.is_absolute()) reached = "/";
    PutAhead(target, ahead);
  }
  return problem;
}

}  // namespace

std::string FileTrustProblem(const std::string& path) {
  if (path.empty()) return "";
  return CheckPath(path);
}

}  // namespace qvx
