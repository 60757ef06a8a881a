/*
 * Loads two key texts and their masks from one ini file and refuses the file at the first thing
 * wrong with it. ReadKeyMaterialFile runs two stages: ReadProtectedFile for access and content,
 * then ParseKeyMaterial for the format, which starts only if the first passed. Each stage reports
 * a sentence fragment that is appended to the file's name. The parsed values stay in local
 * sections until both stages pass, and these working copies are wiped on success and failure
 * alike.
 */
#include "shared/key_material.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ini_reader.h"
#include "platform/whole_file.h"
#include "shared/file_trust.h"
#include "shared/hex.h"
#include "shared/unreadable_file.h"

namespace qvx {
namespace {

constexpr const char* kLoginSection = "LoginKeyMaterial";
constexpr const char* kDeploymentSection = "DeploymentKeyMaterial";

// One section's values while the file is read.
struct Section {
  const char* name;
  KeyMaterialSetting setting;
  bool has_key = false;
  bool has_mask = false;
};

// Reads the file and checks who may change and who may read it. `problem` completes "Key
// material file <path>".
bool ReadProtectedFile(const std::string& path, std::string& content, std::string& problem) {
  // Comes before the read, so that a file failing this check is not loaded at all. The status is
  // judged only once the read has returned 0.
  problem = FileTrustProblem(path);
  if (!problem.empty()) return false;
  struct stat status {};
  int error = platform::ReadWholeFile(path, content, &status);
  if (error == ENOENT) {
    problem =
        " is missing; create it with the sections [LoginKeyMaterial] and "
        "[DeploymentKeyMaterial], each with Key= and Mask=, readable by its owner only";
  } else if (error != 0) {
    problem = UnreadableFileProblem(path, error, FileReaders::kOwnerOnly);
  } else {
    problem = SecretFileProblem(status);
  }
  return problem.empty();
}

// Parses the file's text into the two sections. `problem` completes "Key material file <path>";
// it never quotes the file.
bool ParseKeyMaterial(const std::string& text, Section (&sections)[2], std::string& problem) {
  Section* section = nullptr;
  platform::IniHandlers handlers;
  handlers.on_section = [&](const std::string& name) -> std::string {
    // Cleared first, so that after an unknown name no section of an earlier header stays selected.
    section = nullptr;
    for (Section& candidate : sections) {
      if (name == candidate.name) section = &candidate;
    }
    return section != nullptr
               ? ""
               : "a section other than [LoginKeyMaterial] and [DeploymentKeyMaterial]";
  };
  handlers.on_entry = [&](const std::string&, const std::string& name,
                          const std::string& value) -> std::string {
    std::string key = std::string(section->name) + "." + name;
    if (name == "Key") {
      if (value.empty()) return "key " + key + " must not be empty";
      section->setting.key_text = value;
      section->has_key = true;
    } else if (name == "Mask") {
      if (!HexDecodeStrict(value, section->setting.mask)) {
        return "key " + key + " must be hexadecimal, two digits per mask byte";
      }
      section->has_mask = true;
    } else {
      return std::string("a key other than Key and Mask in [") + section->name + "]";
    }
    return "";
  };
  if (!platform::ParseIni(text, handlers, problem)) {
    problem = ", " + problem;
    return false;
  }
  // Waits for the end of the text because Key and Mask may come in either order and a whole
  // section may be absent, which leaves both its flags false.
  for (const Section& s : sections) {
    std::string name = s.name;
    if (!s.has_key || !s.has_mask) {
      problem = " has no " + name + (s.has_key ? ".Mask" : ".Key");
      return false;
    }
    if (s.setting.mask.size() != s.setting.key_text.size()) {
      problem = ": key " + name + ".Mask must hold one byte per character of " + name + ".Key";
      return false;
    }
    // The limit counts the selected characters, not the key text: 150 characters of which the mask
    // drops 60 leave 90 and pass.
    if (SelectByMask(s.setting.key_text, s.setting.mask).size() > kMaxKeyMaterialLength) {
      problem = ": key " + name + ".Mask selects more than " +
                std::to_string(kMaxKeyMaterialLength) + " characters";
      return false;
    }
  }
  return true;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The strings keep their length.
void Cleanse(KeyMaterialSetting& setting) {
  OPENSSL_cleanse(setting.key_text.data(), setting.key_text.size());
  OPENSSL_cleanse(setting.mask.data(), setting.mask.size());
}

}  // namespace

// Reports the first failure in the order type, owner, read permission. Mode 0600 passes and 0640
// fails on S_IRGRP. Write permission is not tested here.
std::string SecretFileProblem(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return " is not a regular file";
  if (status.st_uid != geteuid()) {
    return " does not belong to the user the server runs as; give it to that user (chown)";
  }
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return " is readable by group or others; make it readable by its owner only (chmod 600)";
  }
  return "";
}

// A mask byte of 1 drops its character and any other value keeps it: "abcd" with the bytes 0, 1,
// 0, 1 gives "ac", and with only 0, 1 it gives "acd".
std::string SelectByMask(const std::string& key_text, const std::string& mask) {
  std::string material;
  for (std::size_t i = 0; i < key_text.size(); ++i) {
    if (i >= mask.size() || mask[i] != 1) material += key_text[i];
  }
  return material;
}

bool ReadKeyMaterialFile(const std::string& path, KeyMaterial& material, std::string& error) {
  std::string content;
  std::string problem;
  Section sections[2] = {{kLoginSection, {}}, {kDeploymentSection, {}}};
  bool ok =
      ReadProtectedFile(path, content, problem) && ParseKeyMaterial(content, sections, problem);
  if (ok) {
    material.login = sections[0].setting;
    material.deployment = sections[1].setting;
  } else {
    error = "Key material file " + path + problem;
  }
  // Reached on both paths. If the read failed, the sections are still empty and wiping them does
  // nothing. The copies in material belong to the caller and are not touched here.
  OPENSSL_cleanse(content.data(), content.size());
  for (Section& s : sections) Cleanse(s.setting);
  return ok;
}

}  // namespace qvx
