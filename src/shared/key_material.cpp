#include "shared/key_material.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/system_error.h"
#include "shared/crypto_service.h"
#include "shared/secret_file.h"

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

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict: two hexadecimal digits per byte, nothing else.
bool DecodeHex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  std::string decoded;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
  }
  bytes = decoded;
  return true;
}

// Reads the file and checks who may read it. `problem` completes "Key material file <path>".
bool ReadProtectedFile(const std::string& path, std::string& content, std::string& problem) {
  struct stat status {};
  int error = ReadSecretFile(path, content, status);
  if (error == ENOENT) {
    problem =
        " is missing; create it with the sections [LoginKeyMaterial] and "
        "[DeploymentKeyMaterial], each with Key= and Mask=, readable by its owner only";
  } else if (error != 0) {
    problem = " cannot be read: " + platform::SystemErrorText(error);
  } else if (!S_ISREG(status.st_mode)) {
    problem = " is not a regular file";
  } else if (status.st_uid != geteuid()) {
    problem = " does not belong to the user the server runs as; give it to that user (chown)";
  } else if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    problem = " is readable by group or others; make it readable by its owner only (chmod 600)";
  } else {
    return true;
  }
  return false;
}

// Parses the INI text: [Section] headers, Key=Value lines, blank lines and lines starting with
// ';' or '#'. `problem` completes "Key material file <path>"; it never quotes the file.
bool ParseKeyMaterial(const std::string& text, Section (&sections)[2], std::string& problem) {
  std::istringstream in(text);
  Section* section = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    line = Trim(line);
    auto fail = [&](const std::string& what) {
      problem = ", line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return fail("malformed section header");
      std::string name = Trim(line.substr(1, line.size() - 2));
      section = nullptr;
      for (Section& candidate : sections) {
        if (name == candidate.name) section = &candidate;
      }
      if (section == nullptr) {
        return fail("a section other than [LoginKeyMaterial] and [DeploymentKeyMaterial]");
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || section == nullptr) return fail("malformed line");
    std::string name = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    std::string key = std::string(section->name) + "." + name;
    if (name == "Key") {
      if (section->has_key) return fail("key " + key + " is set twice");
      if (value.empty()) return fail("key " + key + " must not be empty");
      section->setting.key_text = value;
      section->has_key = true;
    } else if (name == "Mask") {
      if (section->has_mask) return fail("key " + key + " is set twice");
      if (!DecodeHex(value, section->setting.mask)) {
        return fail("key " + key + " must be hexadecimal, two digits per mask byte");
      }
      section->has_mask = true;
    } else {
      return fail(std::string("a key other than Key and Mask in [") + section->name + "]");
    }
  }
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
    if (SelectByMask(s.setting.key_text, s.setting.mask).size() > kMaxKeyMaterialLength) {
      problem = ": key " + name + ".Mask selects more than " +
                std::to_string(kMaxKeyMaterialLength) + " characters";
      return false;
    }
  }
  return true;
}

void Cleanse(KeyMaterialSetting& setting) {
  OPENSSL_cleanse(setting.key_text.data(), setting.key_text.size());
  OPENSSL_cleanse(setting.mask.data(), setting.mask.size());
}

}  // namespace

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
  OPENSSL_cleanse(content.data(), content.size());
  for (Section& s : sections) Cleanse(s.setting);
  return ok;
}

}  // namespace qvx
