#include "shared/crypto_service.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "shared/key_container.h"
#include "shared/key_material.h"
#include "shared/logger.h"
#include "shared/settings.h"
#include "shared/unreadable_file.h"
#include "support/hex.h"
#include "support/log_and_clock.h"
#include "support/other_user.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::FromHex;
using qvx::testing::ReadFile;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::ToHex;
using qvx::testing::WriteFile;

constexpr char kDc1 = 0x11;
constexpr char kDc2 = 0x12;

// --- Small helpers, written apart from the service's own code. ---

std::string Quote(const std::string& argument) {
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a Python script of the source tree; false when it fails.
bool RunPython(const std::string& script, const std::vector<std::string>& args,
               std::string& output) {
  std::string command = Quote(testing::PythonPath()) + " " + Quote(testing::SourcePath(script));
  for (const std::string& arg : args) command += " " + Quote(arg);
  return testing::RunCommand(command, output);
}

// The POS terminal peer's answer to one command, as name=value pairs.
std::map<std::string, std::string> Peer(const std::vector<std::string>& args) {
  std::string output;
  EXPECT_TRUE(RunPython("tests/peers/posterm/crypto.py", args, output)) << args[0];
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return values;
}

// The CryptoAPI vectors of tests/vectors, as tests/vectors/cryptoapi_lines.py prints them.
struct Vectors {
  struct Session {
    std::string blob, plain, cipher;
  };
  struct BadBlob {
    std::string label, blob;
  };
  struct Derived {
    std::string input, plain, cipher;
  };
  std::string public_key_blob;
  std::string private_key_pem;
  std::vector<Session> sessions;
  std::vector<BadBlob> bad_blobs;
  std::vector<Derived> derived;
};

const Vectors& TheVectors() {
  static const Vectors vectors = [] {
    Vectors v;
    std::string output;
    EXPECT_TRUE(RunPython("tests/vectors/cryptoapi_lines.py", {}, output));
    std::istringstream lines(output);
    std::string kind, a, b, c;
    while (lines >> kind) {
      if (kind == "public_key_blob" && lines >> a) v.public_key_blob = FromHex(a);
      if (kind == "private_key_pem" && lines >> a) v.private_key_pem = FromHex(a);
      if (kind == "session" && lines >> a >> b >> c) {
        v.sessions.push_back({FromHex(a), FromHex(b), FromHex(c)});
      }
      if (kind == "bad_blob" && lines >> a >> b) v.bad_blobs.push_back({a, FromHex(b)});
      if (kind == "derived" && lines >> a >> b >> c) {
        v.derived.push_back({FromHex(a), FromHex(b), FromHex(c)});
      }
    }
    return v;
  }();
  return vectors;
}

// The modulus of the RSA key in a PEM text, in upper-case hexadecimal ("" when none).
std::string PemModulusHex(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  BIGNUM* n = nullptr;
  std::string hex;
  if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    char* text = BN_bn2hex(n);
    hex = text;
    OPENSSL_free(text);
  }
  BN_free(n);
  EVP_PKEY_free(key);
  return hex;
}

std::string EcKeyPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

// Checks that `log` holds `lines` in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

// One key material setting: the key text and its mask bytes.
struct Setting {
  std::string key_text;
  std::string mask;
};

// Test material made now: a key text from `alphabet` with a mask that drops some characters.
Setting RandomSetting(const std::string& alphabet, size_t length) {
  std::random_device random;
  Setting s;
  for (size_t i = 0; i < length; ++i) {
    s.key_text += alphabet[random() % alphabet.size()];
    s.mask += static_cast<char>(random() % 4 == 0 ? 1 : random() % 3 * 2);
  }
  return s;
}

// A setting whose material gives `area` as its work area: each material character comes with
// a dropped '9' on both sides, so that the file holds no blank at either end of the key text.
// False when no material gives `area` or the file cannot carry it.
bool SettingForWorkArea(const std::string& area, Setting& s) {
  s = {"9", std::string(1, '\1')};
  for (size_t i = 0; i < area.size(); ++i) {
    auto byte = static_cast<unsigned char>(area[i]);
    if (byte == 0) return false;
    bool even = i % 2 == 0;
    // A 0 in the work area is stored as 1, so 1 may come from the characters 0xFE and 0xFF.
    char c = static_cast<char>(byte == 1 ? (even ? 0xFE : 0xFF) : byte - (even ? 2 : 1));
    if (c == '\n' || c == '\0') return false;
    s.key_text += std::string(1, c) + "9";
    s.mask += std::string("\0\1", 2);
  }
  return true;
}

class CryptoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = DefaultSettings();
    settings_.key_store = dir_.File("keys");
    settings_.key_material_file = dir_.File("keymaterial.ini");
    InstallSettings(settings_);
    ASSERT_EQ(mkdir("QUINTOR_LOGS", 0755), 0);
    login_ = RandomSetting("0123456789ABCDEF", 60);
    deployment_ = RandomSetting("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 70);
    WriteKeyMaterial();
  }

  void TearDown() override { InstallSettings(DefaultSettings()); }

  std::string ContainerPath() const {
    return settings_.key_store + "/" + kKeyContainerName + ".pem";
  }

  void WriteKeyMaterial() { WriteKeyMaterialText(KeyMaterialText()); }

  std::string KeyMaterialText() const {
    return "[LoginKeyMaterial]\nKey=" + login_.key_text + "\nMask=" + ToHex(login_.mask) +
           "\n[DeploymentKeyMaterial]\nKey=" + deployment_.key_text +
           "\nMask=" + ToHex(deployment_.mask) + "\n";
  }

  void WriteKeyMaterialText(const std::string& text) {
    WriteFile(settings_.key_material_file, text);
    chmod(settings_.key_material_file.c_str(), 0600);
  }

  void WriteContainer(const std::string& content) {
    std::filesystem::create_directories(settings_.key_store);
    chmod(settings_.key_store.c_str(), 0700);
    WriteFile(ContainerPath(), content);
    chmod(ContainerPath().c_str(), 0600);
  }

  void PutVectorKeyPair() { WriteContainer(TheVectors().private_key_pem); }

  // The log lines written since the last call.
  std::string TakeLog() {
    std::string log = qvx::testing::FlushedLog();
    std::string fresh = log.substr(std::min(log_seen_, log.size()));
    log_seen_ = log.size();
    return fresh;
  }

  static std::string VectorPublicKeyText() {
    return kDc1 + ToHex(TheVectors().public_key_blob) + kDc2;
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_{dir_.path()};
  Settings settings_;
  Setting login_;
  Setting deployment_;
  size_t log_seen_ = 0;
};

TEST_F(CryptoServiceTest, FirstRunCreatesThePairAndSecondRunFindsIt) {
  std::string first_text;
  {
    CryptoService service;
    ASSERT_TRUE(service.Start());
    ExpectInOrder(
        TakeLog(),
        {"Trying ::CtAcCt('A')", "Failed ('A') with [0x80090016] Keyset does not exist",
         "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler", "Trying ::CryptAcquireContext('B')",
         "Success on Trying ::CryptAcquireContext('B')", "Trying ::CtGtUKy('GA')",
         "Failed ('GA') with [0x8009000d] Key does not exist.", "Failure is NTE_NO_KEY",
         "Trying ::CryptGenKey('GB')", "Success on Trying CryptGenKey('GB')"});
    first_text = service.GetPublicKeyText();
    EXPECT_TRUE(service.Stop());
  }
  ASSERT_EQ(first_text.size(), 2 + 2 * 148u);
  EXPECT_EQ(first_text.front(), kDc1);
  EXPECT_EQ(first_text.back(), kDc2);
  EXPECT_EQ(first_text.find_first_not_of("0123456789ABCDEF", 1), first_text.size() - 1);
  EXPECT_EQ(first_text.substr(1, 16), "0602000000A40000");
  EXPECT_EQ(ModeOf(settings_.key_store), 0700u);
  EXPECT_EQ(ModeOf(ContainerPath()), 0600u);
  EXPECT_EQ(ReadFile(ContainerPath()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  CryptoService again;
  ASSERT_TRUE(again.Start());
  std::string log = TakeLog();
  ExpectInOrder(log, {"Trying ::CtAcCt('A')", "Success on Trying ::CtAcCt('A')",
                      "Trying ::CtGtUKy('GA')", "Success on Trying CtGtUKy('GA')"});
  EXPECT_EQ(log.find("GB"), std::string::npos);
  EXPECT_EQ(again.GetPublicKeyText(), first_text);
}

TEST_F(CryptoServiceTest, DamagedContainerIsRepairedWithANewPair) {
  const std::string pem = TheVectors().private_key_pem;
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not a key", "garbage\n"},
      {"truncated key", pem.substr(0, pem.size() / 2)},
      {"not an RSA key", EcKeyPem()},
  };
  for (const auto& c : cases) {
    WriteContainer(c.content);
    CryptoService service;
    ASSERT_TRUE(service.Start()) << c.name;
    ExpectInOrder(TakeLog(), {"Failed ('A') with [0x8009000b] Key not valid for use in specified "
                              "state.",
                              "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
                              "Failed ('B') with [0x8009000f] Object already exists.",
                              "Trying ::CryptAcquireContext('C')",
                              "Success on Trying ::CryptAcquireContext('C')", "Deleted Keyset ...",
                              "Trying ::CryptAcquireContext('D')",
                              "Success on Trying ::CryptAcquireContext('D')",
                              "Failure is NTE_NO_KEY", "Success on Trying CryptGenKey('GB')"});
    std::string text = service.GetPublicKeyText();
    EXPECT_EQ(text.size(), 2 + 2 * 148u) << c.name;
    EXPECT_NE(text, VectorPublicKeyText()) << c.name;
    EXPECT_EQ(ModeOf(ContainerPath()), 0600u) << c.name;
    EXPECT_NE(PemModulusHex(ReadFile(ContainerPath())), "") << c.name;
  }
}

TEST_F(CryptoServiceTest, ContainerThatOthersCouldReplaceStopsTheStartBeforeItIsTouched) {
  // A damaged container would be deleted and made anew if the service went on.
  WriteContainer("garbage\n");
  for (const std::string& path : {ContainerPath(), settings_.key_store}) {
    chmod(path.c_str(), 0777);
    CryptoService service;
    EXPECT_FALSE(service.Start()) << path;
    chmod(path.c_str(), path == settings_.key_store ? 0700 : 0600);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Key container " + ContainerPath() + " "), std::string::npos) << log;
    EXPECT_NE(log.find("(chmod go-w " + path + ")"), std::string::npos) << log;
    EXPECT_EQ(log.find("CtAcCt('A')"), std::string::npos) << log;
    EXPECT_EQ(service.GetFileError().rfind("Key container " + ContainerPath(), 0), 0u);
    EXPECT_EQ(ReadFile(ContainerPath()), "garbage\n");
  }
}

TEST_F(CryptoServiceTest, ContainerThatCannotBeDeletedFailsTheStart) {
  std::filesystem::create_directories(ContainerPath() + "/inside");
  CryptoService service;
  EXPECT_FALSE(service.Start());
  ExpectInOrder(TakeLog(),
                {"Failed ('A') with [0x8009000b]", "Failed ('B') with [0x8009000f]",
                 "Trying ::CryptAcquireContext('C')", "Failed ('C') with [0x15] Is a directory",
                 "Error 15  Is a directory Attempting to Start 128 bit Crypto",
                 "Unable to Delete Keyset..."});
  EXPECT_EQ(service.GetPublicKeyText(), "");
  std::string bytes;
  EXPECT_FALSE(service.GenRandom(16, bytes));
  EXPECT_TRUE(service.Stop());
}

TEST_F(CryptoServiceTest, VectorPairGivesTheVectorPublicKeyText) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.GetPublicKeyText(), VectorPublicKeyText());
  EXPECT_EQ(ReadFile(ContainerPath()), TheVectors().private_key_pem);
}

TEST_F(CryptoServiceTest, DecryptsAndEncryptsEveryVector) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  ASSERT_GE(TheVectors().sessions.size(), 60u);
  for (const Vectors::Session& v : TheVectors().sessions) {
    const std::string label = ToHex(v.plain).substr(0, 40);
    std::string out = "untouched";
    EXPECT_TRUE(service.EncryptWithKeyBlob(v.blob, out, v.plain)) << label;
    EXPECT_EQ(out, ToHex(v.cipher)) << label;

    std::string plain = "untouched";
    if (v.cipher.empty()) {
      EXPECT_FALSE(service.DecryptWithKeyBlob(v.blob, "", plain)) << "an empty cipher text";
      EXPECT_EQ(plain, "untouched");
    } else {
      EXPECT_TRUE(service.DecryptWithKeyBlob(v.blob, ToHex(v.cipher), plain)) << label;
      // The plain text comes back cut at its first NUL.
      EXPECT_EQ(plain, v.plain.substr(0, v.plain.find('\0'))) << label;
    }
  }
}

TEST_F(CryptoServiceTest, RefusesBadBlobs) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  const Vectors::Session& good = TheVectors().sessions.at(1);
  std::vector<Vectors::BadBlob> bad = TheVectors().bad_blobs;
  ASSERT_EQ(bad.size(), 7u);
  std::string longer = good.blob + '\0';
  std::string wrong_type = good.blob;
  wrong_type[0] = 0x07;
  std::string wrong_algorithm = good.blob;
  wrong_algorithm[5] = 0x66;  // CALG_RC2
  bad.insert(bad.end(), {{"empty", ""},
                         {"longer", longer},
                         {"wrong type", wrong_type},
                         {"wrong algorithm", wrong_algorithm},
                         {"header only", good.blob.substr(0, 12)}});
  TakeLog();
  for (const Vectors::BadBlob& b : bad) {
    std::string out = "untouched";
    EXPECT_FALSE(service.DecryptWithKeyBlob(b.blob, ToHex(good.cipher), out)) << b.label;
    EXPECT_FALSE(service.EncryptWithKeyBlob(b.blob, out, good.plain)) << b.label;
    EXPECT_EQ(out, "untouched") << b.label;
  }
  EXPECT_EQ(TakeLog(), "") << "refused blobs are not logged";
}

TEST_F(CryptoServiceTest, CipherTextRules) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  const Vectors::Session& v = TheVectors().sessions.at(1);
  const std::string hex = ToHex(v.cipher);
  ASSERT_GE(hex.size(), 20u);
  std::string out = "untouched";

  EXPECT_FALSE(service.DecryptWithKeyBlob(v.blob, hex.substr(0, 19), out)) << "odd length";
  EXPECT_FALSE(service.DecryptWithKeyBlob(v.blob, hex.substr(0, 19) + '\0' + "0", out))
      << "odd length up to the NUL";
  EXPECT_EQ(out, "untouched");

  // Only the characters before a NUL count.
  ASSERT_TRUE(service.DecryptWithKeyBlob(v.blob, hex.substr(0, 20) + '\0' + "ABCD", out));
  EXPECT_EQ(out, v.plain.substr(0, 10));

  // Lower-case digits count as 0: the bytes differ, the call does not fail.
  std::string lower = hex.substr(0, 20);
  std::string zeroed = lower;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] >= 'A' && lower[i] <= 'F') {
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      zeroed[i] = '0';
    }
  }
  ASSERT_NE(lower, hex.substr(0, 20));
  std::string from_zeroed;
  ASSERT_TRUE(service.DecryptWithKeyBlob(v.blob, zeroed, from_zeroed));
  ASSERT_TRUE(service.DecryptWithKeyBlob(v.blob, lower, out));
  EXPECT_EQ(out, from_zeroed);
  EXPECT_NE(out, v.plain.substr(0, 10));

  std::string empty = "untouched";
  EXPECT_TRUE(service.EncryptWithKeyBlob(v.blob, empty, ""));
  EXPECT_EQ(empty, "");
}

TEST_F(CryptoServiceTest, DerivesTheVectorKeysFromTheSameMaterial) {
  PutVectorKeyPair();
  size_t checked = 0;
  for (const Vectors::Derived& v : TheVectors().derived) {
    Setting setting;
    if (!SettingForWorkArea(v.input, setting)) continue;
    login_ = setting;
    deployment_ = setting;
    WriteKeyMaterial();
    CryptoService service;
    ASSERT_TRUE(service.Start()) << TakeLog();
    for (bool login : {true, false}) {
      std::string data = v.plain;
      ASSERT_TRUE(login ? service.EncryptWithLoginKey(data, data.size())
                        : service.EncryptWithDeploymentKey(data, data.size()));
      EXPECT_EQ(ToHex(data), ToHex(v.cipher)) << ToHex(v.input) << (login ? " login" : " deploy");
    }
    ++checked;
  }
  // Six inputs with two plain texts each: the empty material (a mask of all 1), a work area
  // with the 0-to-1 rule, and longer ones; the other inputs hold bytes no material gives.
  EXPECT_EQ(checked, 12u);
}

TEST_F(CryptoServiceTest, LoginAndDeploymentKeysMatchThePeerAndRestartTheirStream) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  std::map<std::string, std::string> keys = Peer({"derive", settings_.key_material_file});
  const std::string challenge = "0123456789ABCDEF";
  std::string login = challenge;
  ASSERT_TRUE(service.EncryptWithLoginKey(login, 16));
  EXPECT_EQ(ToHex(login), Peer({"rc4", keys["login"], ToHex(challenge)})["data"]);
  std::string deployment = challenge;
  ASSERT_TRUE(service.EncryptWithDeploymentKey(deployment, 256));
  EXPECT_EQ(ToHex(deployment), Peer({"rc4", keys["deployment"], ToHex(challenge)})["data"]);
  EXPECT_NE(login, deployment);

  std::string again = challenge;
  ASSERT_TRUE(service.EncryptWithLoginKey(again, 16));
  EXPECT_EQ(again, login) << "every call starts the key stream afresh";

  std::string too_long = challenge + "x";
  EXPECT_FALSE(service.EncryptWithLoginKey(too_long, 16));
  EXPECT_EQ(too_long, challenge + "x");
}

TEST_F(CryptoServiceTest, PeerReadsTheExportedPublicKeyAndItsBlobsWork) {
  for (bool vector_pair : {true, false}) {
    if (vector_pair) PutVectorKeyPair();
    CryptoService service;
    ASSERT_TRUE(service.Start());
    std::string text = service.GetPublicKeyText();
    std::string blob_hex = text.substr(1, text.size() - 2);
    if (vector_pair) {
      EXPECT_EQ(blob_hex, ToHex(TheVectors().public_key_blob));
    }

    std::map<std::string, std::string> key = Peer({"public-key", blob_hex});
    EXPECT_EQ(key["n"], PemModulusHex(ReadFile(ContainerPath())));
    EXPECT_EQ(key["e"], "65537");

    const std::string request =
        "TranCode=Sale\x1c"
        "Purchase=1.00";
    std::map<std::string, std::string> session = Peer({"session", blob_hex, ToHex(request)});
    std::string blob = FromHex(session["blob"]);
    std::string plain;
    ASSERT_TRUE(service.DecryptWithKeyBlob(blob, session["cipher"], plain));
    EXPECT_EQ(plain, request);
    const std::string answer = "<RStream>ok</RStream>";
    std::string cipher;
    ASSERT_TRUE(service.EncryptWithKeyBlob(blob, cipher, answer));
    EXPECT_EQ(FromHex(Peer({"rc4", session["key"], cipher})["data"]), answer);

    service.Stop();
    std::filesystem::remove_all(settings_.key_store);
  }
}

TEST_F(CryptoServiceTest, KeyMaterialFileProblemsStopTheStart) {
  PutVectorKeyPair();
  const std::string path = settings_.key_material_file;
  const std::string good = KeyMaterialText();
  const std::string login =
      "[LoginKeyMaterial]\nKey=" + login_.key_text + "\nMask=" + ToHex(login_.mask) + "\n";
  const std::string long_deployment = "[DeploymentKeyMaterial]\nKey=" + std::string(101, 'Q') +
                                      "\nMask=" + std::string(202, '0') + "\n";
  const struct {
    std::string content;  // written 0600 unless `mode` says otherwise
    mode_t mode;
    std::string expected;
  } cases[] = {
      {"", 0, " is missing; create it"},
      {good, 0640, " is readable by group or others; make it readable by its owner only"},
      {good, 0604, " is readable by group or others"},
      {"Key=" + login_.key_text + "\n" + good, 0600, ", line 1: malformed line"},
      {good + "[Other]\n", 0600, ", line 7: a section other than [LoginKeyMaterial]"},
      {good + "Salt=00\n", 0600, ", line 7: a key other than Key and Mask in"},
      {good + "Key=" + login_.key_text + "\n", 0600,
       ", line 7: key DeploymentKeyMaterial.Key is set twice"},
      {"[LoginKeyMaterial]\nKey=\n", 0600, ", line 2: key LoginKeyMaterial.Key must not be empty"},
      {"[LoginKeyMaterial]\nMask=0G\n", 0600, ", line 2: key LoginKeyMaterial.Mask must be hex"},
      {"[LoginKeyMaterial]\nMask=000\n", 0600, ", line 2: key LoginKeyMaterial.Mask must be hex"},
      {login, 0600, " has no DeploymentKeyMaterial.Key"},
      {login + "[DeploymentKeyMaterial]\nKey=" + deployment_.key_text + "\n", 0600,
       " has no DeploymentKeyMaterial.Mask"},
      {login + "[DeploymentKeyMaterial]\nKey=AB\nMask=00\n", 0600,
       ": key DeploymentKeyMaterial.Mask must hold one byte per character"},
      {login + long_deployment, 0600,
       ": key DeploymentKeyMaterial.Mask selects more than 100 characters"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.mode != 0) {
      WriteKeyMaterialText(c.content);
      chmod(path.c_str(), c.mode);
    }
    CryptoService service;
    EXPECT_FALSE(service.Start()) << c.expected;
    std::string log = TakeLog();
    EXPECT_NE(log.find("Key material file " + path + c.expected), std::string::npos)
        << c.expected << "\n"
        << log;
    service.Stop();
    EXPECT_EQ(service.GetFileError().rfind("Key material file " + path + c.expected, 0), 0u);
    for (const std::string& value :
         {login_.key_text, deployment_.key_text, ToHex(login_.mask), ToHex(deployment_.mask)}) {
      EXPECT_EQ(log.find(value), std::string::npos) << "a value reached the log";
    }
    std::string data = "challenge";
    EXPECT_FALSE(service.EncryptWithLoginKey(data, 16));
  }
}

TEST_F(CryptoServiceTest, KeyMaterialFileThatCannotBeReadStopsTheStart) {
  PutVectorKeyPair();
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {dir_.File("keymaterial.ini") + "/inside.ini", " cannot be read: Not a directory"},
      {dir_.path(), " is not a regular file"},
  };
  for (const auto& c : cases) {
    settings_.key_material_file = c.path;
    InstallSettings(settings_);
    CryptoService service;
    EXPECT_FALSE(service.Start());
    EXPECT_NE(TakeLog().find("Key material file " + c.path + c.expected), std::string::npos)
        << c.expected;
  }
}

TEST_F(CryptoServiceTest, KeyMaterialFileOfAnotherUserStopsTheStart) {
  PutVectorKeyPair();
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (chown(settings_.key_material_file.c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "only root can give the file to another user";
  }
  CryptoService service;
  EXPECT_FALSE(service.Start());
  EXPECT_NE(TakeLog().find("Key material file " + settings_.key_material_file +
                           " does not belong to the user the server runs as"),
            std::string::npos);
}

TEST_F(CryptoServiceTest, KeyMaterialFileThatTheServersUserCannotReadNamesTheFix) {
  // root's file, mode 0600, in a folder that the other user may enter.
  chmod(dir_.path().c_str(), 0711);
  const std::string path = settings_.key_material_file;
  const auto shown = testing::RunAsOtherUser([&]() -> std::string {
    KeyMaterial material;
    std::string error;
    return ReadKeyMaterialFile(path, material, error) ? "(read)" : error;
  });
  if (!shown) GTEST_SKIP() << "only root can read a file as another user";
  const std::string user = UserName(testing::kOtherUser);
  EXPECT_EQ(*shown, "Key material file " + path +
                        " cannot be read: Permission denied; it belongs to root with mode 0600, "
                        "and the server runs as " +
                        user + ": give it to that user (chown " + user + " " + path + ")");
}

TEST_F(CryptoServiceTest, EveryOperationFailsBeforeStartAndAfterStop) {
  PutVectorKeyPair();
  const Vectors::Session& v = TheVectors().sessions.at(1);
  CryptoService service;
  for (int round = 0; round < 2; ++round) {
    std::string bytes = "kept";
    EXPECT_FALSE(service.GenRandom(16, bytes));
    EXPECT_EQ(bytes, "kept");
    EXPECT_FALSE(service.EncryptWithLoginKey(bytes, 16));
    EXPECT_FALSE(service.EncryptWithDeploymentKey(bytes, 16));
    EXPECT_FALSE(service.DecryptWithKeyBlob(v.blob, ToHex(v.cipher), bytes));
    EXPECT_FALSE(service.EncryptWithKeyBlob(v.blob, bytes, v.plain));
    EXPECT_EQ(bytes, "kept");
    EXPECT_TRUE(service.Stop());
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(service.Stop());
  }
}

TEST_F(CryptoServiceTest, GenRandomGivesFreshBytes) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  std::string first(16, '\0');
  std::string second;
  ASSERT_TRUE(service.GenRandom(16, first));
  ASSERT_TRUE(service.GenRandom(16, second));
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(second.size(), 16u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::string(16, '\0'));
}

TEST_F(CryptoServiceTest, SixteenThreadsShareOneService) {
  PutVectorKeyPair();
  CryptoService service;
  ASSERT_TRUE(service.Start());
  const std::string challenge = "sixteen threads!";
  std::string expected_login = challenge;
  ASSERT_TRUE(service.EncryptWithLoginKey(expected_login, 16));

  const std::vector<Vectors::Session>& sessions = TheVectors().sessions;
  std::vector<int> failures(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Vectors::Session& v = sessions[(t + i) % sessions.size()];
        std::string out;
        if (!service.EncryptWithKeyBlob(v.blob, out, v.plain) || out != ToHex(v.cipher)) {
          ++failures[t];
        }
        std::string plain;
        if (!v.cipher.empty() && (!service.DecryptWithKeyBlob(v.blob, ToHex(v.cipher), plain) ||
                                  plain != v.plain.substr(0, v.plain.find('\0')))) {
          ++failures[t];
        }
        std::string login = challenge;
        if (!service.EncryptWithLoginKey(login, 16) || login != expected_login) ++failures[t];
        std::string random;
        if (!service.GenRandom(16, random) || random.size() != 16) ++failures[t];
        if (service.GetPublicKeyText() != VectorPublicKeyText()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(16, 0));
}

TEST(KeyMaterialTest, SelectByMaskDropsThePositionsMarkedOne) {
  EXPECT_EQ(SelectByMask("ABCDEF", std::string("\x00\x01\x02\x01\xff\x00", 6)), "ACEF");
  EXPECT_EQ(SelectByMask("ABC", "\x01\x01\x01"), "");
  EXPECT_EQ(SelectByMask("ABC", "\x01"), "BC");
  EXPECT_EQ(SelectByMask("", ""), "");
}

TEST(CryptoHelpersTest, GetSystemErrorText) {
  EXPECT_EQ(GetSystemErrorText(kNteBadKeyset), "Keyset does not exist");
  EXPECT_EQ(GetSystemErrorText(kNteNoKey), "Key does not exist.");
  EXPECT_EQ(GetSystemErrorText(0x80090077), "");
  EXPECT_EQ(GetSystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(
      GetSystemErrorText(static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT))),
      "bad decrypt");
}

}  // namespace
}  // namespace qvx
