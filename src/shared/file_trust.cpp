#include "shared/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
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

// Checks `path` from "/" down. `ends_in_file` tells whether its last component is the file itself
// rather than a folder on the file's path; `links` counts the links that may still be followed.
std::string CheckPath(const std::filesystem::path& path, bool ends_in_file, int& links) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return "";
  std::filesystem::path prefix;
  for (auto part = absolute.begin(); part != absolute.end(); ++part) {
    prefix /= *part;
    const bool file = ends_in_file && std::next(part) == absolute.end();
    struct stat status {};
    if (lstat(prefix.c_str(), &status) != 0) return "";
    if (S_ISLNK(status.st_mode)) {
      if (!OwnerTrusted(status)) {
        return NotOwned(" is reached through the link " + prefix.string() + ", which");
      }
      const std::filesystem::path target = std::filesystem::read_symlink(prefix, error);
      if (error || --links < 0) return "";
      // A relative target counts from the link's folder; an absolute one replaces the path.
      std::string problem = CheckPath(prefix.parent_path() / target, file, links);
      if (!problem.empty()) return problem;
      continue;
    }
    const std::string subject = file ? "" : " is in the folder " + prefix.string() + ", which";
    if (!OwnerTrusted(status)) return NotOwned(subject);
    const bool sticky_root_folder =
        !file && S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root_folder) {
      return Writable(subject, prefix.string());
    }
  }
  return "";
}

}  // namespace

std::string FileTrustProblem(const std::string& path) {
  if (path.empty()) return "";
  int links = kMaxLinks;
  return CheckPath(path, true, links);
}

}  // namespace qvx
