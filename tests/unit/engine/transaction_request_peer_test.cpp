// Request intake and encrypted answers against the terminal peer in tests/peers/posterm, which
// builds its frames with its own RSA, SIMPLEBLOB, RC4 and hexadecimal code.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/transaction.h"
#include "shared/crypto_service.h"
#include "shared/settings.h"
#include "support/hex.h"
#include "support/key_material.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

using qvx::testing::FromHex;
using qvx::testing::ScopedWorkingDirectory;
using qvx::testing::TempDir;
using qvx::testing::ToHex;

const std::string kFs = "\x1C";

// Runs the peer's frames.py with `args` and gives its "name=value" lines; empty on failure.
std::map<std::string, std::string> RunFramesPeer(const std::string& args) {
  const std::string command = testing::PythonPath() + " " +
                              testing::SourcePath("tests/peers/posterm/frames.py") + " " + args;
  std::string output;
  if (!testing::RunCommand(command, output)) return {};
  std::map<std::string, std::string> values;
  size_t start = 0;
  // Splits at the first '=' only, so "a=b=c" gives the name "a" and the value "b=c". Lines without
  // '=' are skipped, a last line without a newline still counts, and a repeated name keeps its
  // last value.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

// A running crypto service with a fresh key container and key material in a scratch folder,
// which is also the working directory.
class TerminalPeerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and the order matters: the scratch folder comes first, then the
  // settings that point into it, then the key material file, and the service starts last, when all
  // of these are in place. The outcome is kept in started_ and checked before each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    cwd_ = new ScopedWorkingDirectory(dir_->path());
    Settings settings = CurrentSettings();
    settings.key_store = dir_->File("keys");
    settings.key_material_file = dir_->File("keymaterial.ini");
    settings.parameter_file = dir_->File("MerchantParameters.dat");
    InstallSettings(settings);
    // The fixed seed makes the generated keys the same on every run, so a failure can be repeated.
    std::mt19937 random(7);
    const auto text = [&](const std::string& alphabet, size_t length) {
      std::string out;
      for (size_t i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
      return out;
    };
    // Test material only, made for this run.
    const std::string login_key = text("0123456789ABCDEF", 60);
    const std::string deployment_key = text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 70);
    testing::WriteKeyMaterialFile(settings.key_material_file, login_key, deployment_key);
    started_ = GetCryptoService().Start();
  }
  static void TearDownTestSuite() {
    // Undoes the setup in reverse: the service stops while its folder still exists, and the
    // working directory guard goes before the folder it was built on.
    GetCryptoService().Stop();
    delete cwd_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(started_);
    const std::string key_text = GetCryptoService().GetPublicKeyText();
    ASSERT_GE(key_text.size(), 2u);
    // Drops the first and last character of the key text. The size check above keeps the
    // subtraction from wrapping around on a text shorter than two characters.
    public_key_blob_ = key_text.substr(1, key_text.size() - 2);
  }

  // A request frame as the terminal sends it, without the ETX that the session cuts off, and
  // the session key in hexadecimal.
  bool BuildFrame(const std::string& trace, const std::string& text, std::string& frame,
                  std::string& session_key) {
    // Both texts travel as hexadecimal, which keeps control characters such as the field separator
    // off the command line. The quotes let an empty trace still hold its place as an argument.
    auto values = RunFramesPeer("request " + public_key_blob_ + " '" + ToHex(trace) + "' '" +
                                ToHex(text) + "'");
    // Indexing the map yields an empty string for a missing name, so a failed peer run and an
    // incomplete answer both end here.
    if (values["frame"].empty() || values["key"].empty()) return false;
    frame = FromHex(values["frame"]);
    // On this failure the caller's frame has already been overwritten, while session_key is still
    // untouched.
    if (frame.empty() || frame.back() != '\x03') return false;
    frame.pop_back();
    session_key = values["key"];
    return true;
  }

  // Shared by all tests of the suite: created in SetUpTestSuite and deleted in TearDownTestSuite,
  // not per test.
  static TempDir* dir_;
  static ScopedWorkingDirectory* cwd_;
  static bool started_;
  std::string public_key_blob_;
};

TempDir* TerminalPeerTest::dir_ = nullptr;
ScopedWorkingDirectory* TerminalPeerTest::cwd_ = nullptr;
bool TerminalPeerTest::started_ = false;

// Ends every field with the separator, the last one included: {"A=1", "B=2"} becomes A=1, FS, B=2,
// FS.
std::string Fields(std::initializer_list<const char*> fields) {
  std::string text;
  for (const char* field : fields) text += std::string(field) + kFs;
  return text;
}

TEST_F(TerminalPeerTest, PeerRequestDecodesAndTheAnswerDecryptsOnThePeer) {
  const std::string text =
      Fields({"TStream=Transaction", "MerchantID=494901", "TranType=Credit", "TranCode=Sale",
              "InvoiceNo=1001", "RefNo=1001", "AcctNo=4111111111111111", "ExpDate=1225",
              "Purchase=10.00", "Gratuity=1.50", "CVVData=123"});
  std::string frame, session_key;
  ASSERT_TRUE(BuildFrame("lane1", text, frame, session_key));

  Transaction t;
  t.SetRequest(frame);
  ASSERT_EQ(t.Status, RequestStatus::kValid) << t.ResultCode;
  EXPECT_EQ(t.ResultCode, 1003);
  EXPECT_EQ(t.Type, TransactionType::kSale);
  EXPECT_EQ(t.UserTraceData, "lane1");
  EXPECT_EQ(t.GetRequestText(), text);
  EXPECT_EQ(t.KeyBlob.substr(0, 24), "010200000168000000A40000");
  EXPECT_EQ(t.CardData.AcctNo, "4111111111111111");
  // Built from the account number and expiry date, since the request carries no track: ExpDate
  // 1225 has its two halves swapped to 2512 after the '='.
  EXPECT_EQ(t.CardData.Track2, "4111111111111111=2512");
  // Purchase 10.00 plus gratuity 1.50 makes 11.50, written without the decimal point.
  EXPECT_EQ(t.AmountData.Authorize, "1150");
  EXPECT_TRUE(t.AmountData.HasCvv);

  t.Requester = "127.0.0.1:0005";
  t.HostResult.Approved = true;
  t.HostResult.Captured = true;
  t.HostResult.AuthCode = "A1B2C3";
  t.HostResult.TextResponse = "APPROVED";
  // The expected document is built on a copy, so nothing that this call may change in the record
  // can affect the real answer built next.
  const std::string expected_document = Transaction(t).BuildResponseDocument();
  const std::string answer = t.BuildResponse("");
  ASSERT_EQ(t.Status, RequestStatus::kValid);
  // The literal is split because a hexadecimal escape takes in every hex digit that follows:
  // "\x1C200" would be read as a single escape.
  ASSERT_EQ(answer.substr(0, 5),
            "\x1C"
            "200\x02");

  // The peer decrypts with the session key it reported for the request, so a matching document
  // shows that the answer was encrypted under that same key.
  auto values = RunFramesPeer("answer " + session_key + " " + ToHex(answer));
  EXPECT_EQ(values["mode"], "2");
  EXPECT_EQ(FromHex(values["document"]), expected_document);
  EXPECT_EQ(values["CmdStatus"], "Approved");
  EXPECT_EQ(values["QVXXReturnCode"], "000000");
  EXPECT_EQ(values["UserTraceData"], "lane1");
  EXPECT_EQ(values["body"], "TranResponse");
}

TEST_F(TerminalPeerTest, DebitAndAdminRequestsFromThePeer) {
  const struct {
    std::string text;
    TransactionType type;
  } cases[] = {
      {Fields({"TStream=Transaction", "MerchantID=494901", "TranType=Debit", "TranCode=Return",
               "InvoiceNo=7", "RefNo=7", "Track2=4003000123456781=2512101", "Purchase=5.00",
               "PINBlock=0123456789ABCDEF", "DervdKey=FEDCBA9876543210"}),
       TransactionType::kDebitReturn},
      {Fields({"TStream=Admin", "MerchantID=494901", "TranType=Administrative",
               "TranCode=BatchClose", "BatchNo=3", "BatchItemCount=0"}),
       TransactionType::kBatchClose},
  };
  for (const auto& c : cases) {
    std::string frame, session_key;
    // The trace is empty here, so these requests must also be accepted without any trace data.
    ASSERT_TRUE(BuildFrame("", c.text, frame, session_key));
    Transaction t;
    t.SetRequest(frame);
    EXPECT_EQ(t.Status, RequestStatus::kValid) << t.ResultCode;
    EXPECT_EQ(t.Type, c.type);
    EXPECT_EQ(t.GetRequestText(), c.text);
  }
}

TEST_F(TerminalPeerTest, ErrorAnswerReadsOnThePeer) {
  std::string frame, session_key;
  // The merchant field is left out on purpose. The request fails on its content, yet the trace
  // "lane9" must still come back in the error answer.
  ASSERT_TRUE(
      BuildFrame("lane9", Fields({"TStream=Transaction", "TranType=Credit"}), frame, session_key));
  Transaction t;
  t.SetRequest(frame);
  ASSERT_EQ(t.Status, RequestStatus::kError);
  auto values = RunFramesPeer("answer '' " + ToHex(t.BuildErrorResponse()));
  EXPECT_EQ(values["mode"], "0");
  EXPECT_EQ(values["ResponseOrigin"], "Server");
  EXPECT_EQ(values["QVXXReturnCode"], "004018");
  EXPECT_EQ(values["TextResponse"], "Merchant ID Missing.");
  EXPECT_EQ(values["UserTraceData"], "lane9");
  EXPECT_EQ(values["body"], "");
}

TEST_F(TerminalPeerTest, KeySpanBeforeStxShiftsThePayload) {
  std::string frame, session_key;
  ASSERT_TRUE(BuildFrame("t", Fields({"TStream=Admin"}), frame, session_key));
  const size_t stx = frame.find('\x02');
  const size_t dc1 = frame.find('\x11');
  const size_t dc2 = frame.find('\x12');
  // The move below relies on the span starting right after STX.
  ASSERT_EQ(dc1, stx + 1);
  const std::string span = frame.substr(dc1, dc2 - dc1 + 1);
  std::string moved = frame;
  // Erasing first keeps stx valid, as the removed bytes lie behind it. The insertion then pushes
  // STX to the right, so STX, DC1, key, DC2 becomes DC1, key, DC2, STX with the same bytes and
  // length.
  moved.erase(dc1, span.size());
  moved.insert(stx, span);
  Transaction t;
  t.SetRequest(moved);
  EXPECT_EQ(t.Status, RequestStatus::kError);
  EXPECT_EQ(t.ResultCode, 4011);
}

// Damaged frames through the real decryption: every one ends in a known state.
TEST_F(TerminalPeerTest, DamagedFramesEndInAKnownState) {
  std::string frame, session_key;
  ASSERT_TRUE(BuildFrame("lane1",
                         Fields({"TStream=Transaction", "MerchantID=1", "TranType=Credit",
                                 "TranCode=Sale", "InvoiceNo=1", "RefNo=1",
                                 "AcctNo=4111111111111111", "ExpDate=1225", "Purchase=1.00"}),
                         frame, session_key));
  // A fixed seed repeats the same 300 damaged frames on each run.
  std::mt19937 random(11);
  const std::string hex = "0123456789ABCDEF";
  for (int round = 0; round < 300; ++round) {
    std::string damaged = frame;
    // One to four edits, each applied to the result of the one before.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % damaged.size();
      switch (random() % 4) {
        case 0:
          // Puts in a hex digit, so the damage can pass as ordinary hexadecimal text.
          damaged[at] = hex[random() % hex.size()];
          break;
        case 1:
          damaged.erase(at, 1 + random() % 3);
          break;
        case 2:
          // Repeats 1 to 40 bytes of the frame at another place, which can also duplicate its
          // control characters. Near the end substr gives fewer bytes.
          damaged.insert(at, damaged.substr(random() % damaged.size(), 1 + random() % 40));
          break;
        default:
          damaged[at] = static_cast<char>(random() % 256);
          break;
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (damaged.empty()) damaged = frame;
    }
    Transaction t;
    t.SetRequest(damaged);
    // Three endings are allowed: valid with a type and code 1003, abort with 4010, or error with
    // no type and a code other than 1000. Valid has to be among them, because an edit may
    // overwrite a byte with the same value and leave the frame intact.
    const bool known = (t.Status == RequestStatus::kValid && t.Type != TransactionType::kNone &&
                        t.ResultCode == 1003) ||
                       (t.Status == RequestStatus::kAbort && t.ResultCode == 4010) ||
                       (t.Status == RequestStatus::kError && t.Type == TransactionType::kNone &&
                        t.ResultCode != 1000);
    ASSERT_TRUE(known) << ::testing::PrintToString(damaged);
  }
}

}  // namespace
}  // namespace qvx
