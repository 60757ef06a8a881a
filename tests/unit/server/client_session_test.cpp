// The client server and its sessions through real sockets on 127.0.0.1, with the independent POS
// terminal peer (tests/peers/pos_terminal.py) on the other end and a test thread in the place of
// the host link (whose cancel pass it runs).
#include "server/client_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/reversal_store.h"
#include "engine/reversal_worker.h"
#include "engine/transaction_queue.h"
#include "link/host_interface.h"
#include "server/client_server.h"
#include "shared/crypto_service.h"
#include "shared/journal_file.h"
#include "shared/logger.h"
#include "shared/merchant_parameters.h"
#include "shared/settings.h"
#include "support/key_material.h"
#include "support/live_parameters.h"
#include "support/log_and_clock.h"
#include "support/temp_dir.h"
#include "support/terminal_peer.h"
#include "support/wait_until.h"

namespace qvx {
namespace {

using testing::Count;
using testing::PeerReply;
using testing::TerminalPeer;
using testing::WaitUntil;
using namespace std::chrono_literals;

// ASCII record and unit separators. The login tests use them to build a message by hand and to
// check the tail of the "Login Verified." text, where the answer to the terminal's challenge is
// carried.
const std::string kRs = "\x1e";
const std::string kUs = "\x1f";

// Draws each character by remainder, so `alphabet` must not be empty: the division would be by
// zero. The slight bias of a remainder does not matter for test keys.
std::string RandomText(std::mt19937& random, size_t length, const std::string& alphabet) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

// A key material file as an installation has it: random keys, masks that drop some characters.
void WriteKeyMaterial(const std::string& path) {
  // Seeded anew in each run, so no test may expect a fixed key. Server and terminal agree because
  // both are given the path of the one file written here.
  std::mt19937 random(std::random_device{}());
  auto random_mask = [&](size_t length) {
    std::string mask;
    // Each key position takes two mask characters, "01" for about one in four and "00" for the
    // rest. The 60-character login key therefore gets a mask of 120 characters and the
    // 70-character deployment key one of 140.
    for (size_t i = 0; i < length; ++i) mask += (random() % 4 == 0) ? "01" : "00";
    return mask;
  };
  const std::string login_key = RandomText(random, 60, "0123456789ABCDEF");
  const std::string login_mask = random_mask(login_key.size());
  const std::string deployment_key = RandomText(random, 70, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  const std::string deployment_mask = random_mask(deployment_key.size());
  testing::WriteKeyMaterialFile(path, login_key, login_mask, deployment_key, deployment_mask);
}

// The process's working directory, settings, key material and crypto service for every test.
class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    // The change of directory comes before the log folder is made and before anything starts, so
    // whatever the process opens by a relative path lands in the temporary directory.
    std::filesystem::current_path(dir_->path());
    MakeLogFolder();
    key_material_ = dir_->File("keymaterial.ini");
    WriteKeyMaterial(key_material_);
    Settings settings = DefaultSettings();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. StartServer asks
    // the server afterwards which port it got.
    settings.client_port = 0;
    settings.key_store = dir_->File("keys");
    settings.key_material_file = key_material_;
    InstallSettings(settings);
    // A fatal failure here keeps GoogleTest from running the tests at all, instead of letting each
    // one fail on its own for want of the crypto service.
    ASSERT_TRUE(GetCryptoService().Start());
  }
  // Order matters: the log is flushed and the service stopped while their directory still exists,
  // and the process leaves the directory before `dir_` goes, so that it never stands in a deleted
  // one.
  void TearDown() override {
    GetLogger().FlushForTesting();
    GetCryptoService().Stop();
    std::filesystem::current_path("/");
    dir_.reset();
  }

  // Static, so that the fixture can read the path without a pointer to the environment object. It
  // is empty until SetUp has run.
  static const std::string& key_material() { return key_material_; }

 private:
  std::unique_ptr<testing::TempDir> dir_;
  static inline std::string key_material_;
};

// The variable exists to make this call run during static initialisation, before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// The host link's part: a thread that carries out abort requests like the host interface's
// cancel pass and moves every other queued record on as `decide` says (true: write it back).
class HostSide {
 public:
  using Decision = std::function<bool(Transaction&)>;

  // The thread starts in the initialiser list and reads `decide_` and `stop_` at once. That works
  // because `thread_` is declared last and members are built in order of declaration; moving it up
  // would let Run see members not yet built.
  explicit HostSide(Decision decide) : decide_(std::move(decide)), thread_([this] { Run(); }) {}
  // The join lets a pass in progress finish, so `decide_` may still be called until it returns.
  // Whatever a test's lambda captures by reference must therefore be declared before its HostSide.
  ~HostSide() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    TransactionQueue& queue = GetTransactionQueue();
    while (!stop_) {
      TransactionList copy;
      // The pass works on a snapshot, and a decision changes just the local copy. The sessions see
      // an outcome when Update writes the whole record back under its QueueId, so a half-filled
      // answer is never visible in the queue.
      queue.CopyAll(copy);
      HostInterface::CancelAbortedRequests(copy);
      for (Transaction& record : copy) {
        // A record that has left the queued state is not decided again, so it gets one answer. One
        // for which `decide_` returns false is not written back and is offered again in the next
        // pass, about 10 ms later; tests use this to hold a record until they release it.
        if (record.Status == RequestStatus::kValid && record.State == ProcessingState::kQueued &&
            decide_(record)) {
          queue.Update(record.QueueId, record);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  Decision decide_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Outcomes that the host side gives a record.
bool Answer(Transaction& record, bool approved) {
  // Approved and Captured move together, and an AuthCode is set just for an approval. The result
  // is constantly true, so that a decision can return this call directly and have the record
  // written back.
  record.HostResult.Approved = approved;
  record.HostResult.Captured = approved;
  record.HostResult.TextResponse = approved ? "APPROVED" : "DECLINED";
  if (approved) record.HostResult.AuthCode = "OK1234";
  record.BuildResponse("");
  record.State = ProcessingState::kResponseReady;
  return true;
}

// The link error 3003 reaches the terminal as code 004003 with this text, in clear;
// DeliversEveryFinishedStateWithItsCode checks that mapping.
bool FailLink(Transaction& record) {
  record.HostResult.LinkError = 3003;
  record.HostResult.LinkErrorText = "Host Unreachable";
  record.State = ProcessingState::kLinkFailed;
  return true;
}

// Here the code is set in ResultCode itself, not in the host result: 4027 arrives at the terminal
// as 004027, with a text that the server supplies.
bool NotStarted(Transaction& record) {
  record.ResultCode = 4027;
  record.State = ProcessingState::kNotStarted;
  return true;
}

// Records `record` as in flight in the reversal store, as the host link does before it sends a
// request, with `trace` for its trace number.
void RecordAsSent(Transaction& record, const std::string& trace) {
  record.Stan = trace;
  // The list holds a copy of the record, so the element is assigned back afterwards. Otherwise
  // anything the store set in its entry would be lost when the caller writes the record to the
  // queue.
  TransactionList sent{record};
  std::string failure;
  EXPECT_TRUE(GetReversalStore().RecordInFlight(sent, failure)) << failure;
  record = sent[0];
}

// How many entries of the reversal store, in flight or reversals, carry `trace`.
long StoredWithTrace(const std::string& trace, bool in_flight) {
  TransactionList reversals;
  TransactionList sent;
  // Uses a store object of its own, not the one from GetReversalStore, so the count reflects what
  // the store file holds. The disk test depends on this: it swaps the file's content and then
  // counts again.
  ReversalStore().TakeOver(reversals, sent);
  const TransactionList& records = in_flight ? sent : reversals;
  return std::count_if(records.begin(), records.end(),
                       [&](const Transaction& record) { return record.Stan == trace; });
}

// By the request's InvoiceNo: A approved, D declined, L link failed, N not started; any other
// record stays queued. The InvoiceNo is the trace number of its in-flight entry.
bool ByInvoice(Transaction& record) {
  // An empty InvoiceNo becomes a blank, which matches no outcome and leaves the record queued. For
  // example "A1" is approved and recorded with trace "A1", while "H1" stays in the queue until an
  // abort, a time limit or the end of the test.
  const char outcome = record.InvoiceNo.empty() ? ' ' : record.InvoiceNo[0];
  // The in-flight entry is made before the outcome, in the order a real request would follow, so
  // that the session has an entry to settle when it delivers. Records that stay queued get none;
  // otherwise each pass over them would add to the store.
  if (std::string("ADLN").find(outcome) != std::string::npos)
    RecordAsSent(record, record.InvoiceNo);
  switch (outcome) {
    case 'A':
      return Answer(record, true);
    case 'D':
      return Answer(record, false);
    case 'L':
      return FailLink(record);
    case 'N':
      return NotStarted(record);
    default:
      return false;
  }
}

// `use` is "Y" or "N". The ASSERT leaves just this function when it fails, so the caller runs on
// with the old parameters and the test is marked as failed.
void SetPassword(const std::string& use, const std::string& password) {
  ASSERT_TRUE(testing::SetLiveParameters({{kParamUsePassword, use}, {kParamPassword, password}}));
}

class ClientSessionTest : public ::testing::Test {
 protected:
  // Queue, reversal intake and parameters belong to the whole process, and some tests end with
  // records still queued, so each test starts by clearing them. The log position is taken last,
  // after a flush, so that lines from earlier tests or from this setup stay out of Log().
  ClientSessionTest() {
    GetTransactionQueue().Clear();
    GetReversalIntake().Clear();
    SetPassword("N", "");
    log_start_ = testing::FlushedLog().size();
  }

  // The limits are set on each start, before the server exists. A call without an argument thus
  // also restores the defaults after a test that shortened them. `port_` is valid once this has
  // returned, so Peer must not be called earlier.
  void StartServer(SessionLimits limits = {}) {
    SetSessionLimitsForTesting(limits);
    server_ = std::make_unique<ClientServer>();
    ASSERT_EQ(server_->Start(), 0);
    port_ = server_->GetPort();
  }

  // Destroys the server on a thread of its own: the destructor waits for the sessions.
  std::thread GoOffline() {
    // The test's own thread has to stay free to read the farewell messages while the destructor
    // waits. Until the returned thread is joined, the test must not touch `server_`, which that
    // thread is resetting.
    return std::thread([this] { server_.reset(); });
  }

  // What this test has logged so far.
  std::string Log() { return testing::FlushedLog().substr(log_start_); }

  std::unique_ptr<TerminalPeer> Peer() {
    return std::make_unique<TerminalPeer>(port_, SessionEnvironment::key_material());
  }

  // A terminal that has logged in.
  std::unique_ptr<TerminalPeer> LoggedIn() {
    auto peer = Peer();
    PeerReply verified = peer->LogIn();
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. The peer
    // is returned even after a failed login, and the test then fails at its next command as well.
    EXPECT_EQ(verified["code"], "002000");
    EXPECT_EQ(verified["challenge_answer"], "ok");
    return peer;
  }

  size_t log_start_ = 0;
  std::unique_ptr<ClientServer> server_;
  int port_ = 0;
};

// Login.

TEST_F(ClientSessionTest, GreetingCarriesThePublicKeyAndAChallenge) {
  StartServer();
  auto peer = Peer();
  ASSERT_EQ(peer->Command("connect")["reply"], "ok");
  PeerReply greeting = peer->Command("greeting");
  EXPECT_EQ(greeting["reply"], "greeting");
  EXPECT_EQ(greeting["mode"], "0");
  EXPECT_EQ(greeting["code"], "000000");
  EXPECT_EQ(greeting["status"], "Success");
  EXPECT_EQ(greeting["prefix"], "CONNECTED to QVX_IP! -- Password ?");
  EXPECT_EQ(greeting["key"], "RSA1");
  EXPECT_EQ(greeting["challenge_length"], "32");
  // Neither the key nor the challenge reaches the log. The session logs the greeting once it
  // has sent it.
  std::string log;
  // Waits for the greeting's log line and keeps that snapshot in `log`. The checks for absence
  // below would pass on a log that had not received the greeting yet and prove nothing.
  EXPECT_TRUE(WaitUntil([&] {
    log = Log();
    return log.find("CONNECTED to QVX_IP! -- Password ?") != std::string::npos;
  }));
  EXPECT_EQ(log.find(greeting["challenge"]), std::string::npos);
  EXPECT_EQ(log.find('\x11'), std::string::npos);
  EXPECT_NE(log.find("Socket Connect from 127.0.0.1:"), std::string::npos);
}

// A message that a zero byte cut before its ETX is not a login, whatever it holds; found by the
// login message fuzz target, which checks messages apart from the session's read loop.
TEST(LoginMessageTest, MessageWithoutEtxIsNoLogin) {
  MerchantParameters parameters;
  parameters.DefineDefaults();
  ParamMap params = parameters.GetParams();
  params.Find(kParamUsePassword)->SetValue("Y");
  // "4142" is the hex form of "AB", the challenge handed to the check (A is 0x41, B is 0x42). The
  // terminal's own challenge "00" stands between 0x11 and 0x12. The literals are split because a
  // hex escape takes in all hex digits that follow: "\x1100" would be one escape.
  const std::string answer = kRs + "4142" + kUs + "\x11" + "00" + "\x12";
  std::string challenge;
  // Both calls get the same bytes but for the final ETX, so the different outcomes can come from
  // nothing else.
  EXPECT_EQ(ClientSession::CheckLoginMessage(answer, "AB", params, challenge),
            LoginOutcome::kNoLogin);
  EXPECT_EQ(ClientSession::CheckLoginMessage(answer + "\x03", "AB", params, challenge),
            LoginOutcome::kVerified);
  EXPECT_EQ(challenge, "00");
}

TEST_F(ClientSessionTest, LoginOutcomesAnswerWithTheirCodes) {
  const std::string kVerified = "Login Verified.";
  const std::string kChallenge = "Password Failed!(Challenge/Response) -- Disconnecting.";
  const std::string kPassword = "Password Failed!(Client/Server) -- Disconnecting.";
  const std::string kUpgrade =
      "Requires QVXClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";
  struct Case {
    std::string use_password;
    std::string login;
    std::string code;
    std::string text;  // the text up to the terminal-challenge answer
    std::string challenge_answer;
  };
  // The combined rows fix the order of the checks: a missing answer with a wrong password gives
  // 002010, not 002009, and a login without a challenge gives 002020 although its password is
  // right. SECRET1 shows that case counts. An overlong challenge does not fail the login; its
  // answer just comes back empty.
  const Case cases[] = {
      {"N", "login", "002000", kVerified, "ok"},
      {"N", "login parts=3", "002000", kVerified, "ok"},
      {"N", "login answer=wrong", "002010", kChallenge, ""},
      {"N", "login answer=lower", "002010", kChallenge, ""},
      {"N", "login answer=long", "002010", kChallenge, ""},
      {"N", "login answer=short", "002010", kChallenge, ""},
      {"N", "login answer=none", "002010", kChallenge, ""},
      {"N", "login challenge=none", "002020", kUpgrade, ""},
      {"N", "login challenge=long", "002000", kVerified, "empty"},
      {"N", "login password=anything", "002000", kVerified, "ok"},
      {"Y", "login password=Secret1", "002000", kVerified, "ok"},
      {"Y", "login password=Secret2", "002009", kPassword, ""},
      {"Y", "login password=SECRET1", "002009", kPassword, ""},
      {"Y", "login", "002009", kPassword, ""},
      {"Y", "login answer=none password=Wrong", "002010", kChallenge, ""},
      {"Y", "login challenge=none password=Secret1", "002020", kUpgrade, ""},
      {"N", "login garbage=40960", "002002", "Login Failed! -- Disconnecting.", ""},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use_password + " " + c.login);
    // "Secret1" is installed for the "N" rows too, so the row with password=anything shows that a
    // wrong password is ignored when passwords are not in use.
    SetPassword(c.use_password, "Secret1");
    auto peer = Peer();
    ASSERT_EQ(peer->Command("connect")["reply"], "ok");
    ASSERT_EQ(peer->Command("greeting")["reply"], "greeting");
    ASSERT_EQ(peer->Command(c.login)["reply"], "ok");
    PeerReply answer = peer->Command("read");
    EXPECT_EQ(answer["mode"], "0");
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_EQ(answer["status"], c.code == "002000" ? "Success" : "Error");
    // Compares the beginning because a verified login has the challenge answer appended to its
    // text. A failure carries nothing more, so the branch below compares the whole text.
    EXPECT_EQ(answer["text"].substr(0, c.text.size()), c.text);
    EXPECT_EQ(answer["trace"], "");
    if (c.code == "002000") {
      EXPECT_EQ(answer["challenge_answer"], c.challenge_answer);
      if (c.challenge_answer == "empty") {
        // With an empty answer both separators are still sent, with nothing between or after them.
        EXPECT_EQ(answer["text"], kVerified + kRs + kUs);
      }
      peer->Command("close");
    } else {
      EXPECT_EQ(answer["text"], c.text);
      EXPECT_EQ(peer->Command("read")["reply"], "closed");
    }
  }
}

TEST_F(ClientSessionTest, SilentTerminalIsToldLoginFailedAndTheLogSaysWarning) {
  SessionLimits limits;
  // One second for the login keeps the test short. The peer sends nothing after the greeting, so
  // the answer read below can come just from this limit running out.
  limits.login_ms = 1000;
  StartServer(limits);
  auto peer = Peer();
  ASSERT_EQ(peer->Command("connect")["reply"], "ok");
  ASSERT_EQ(peer->Command("greeting")["reply"], "greeting");
  PeerReply answer = peer->Command("read");
  EXPECT_EQ(answer["code"], "002002");
  EXPECT_EQ(answer["status"], "Error");
  EXPECT_EQ(answer["text"], "Login Failed! -- Disconnecting.");
  EXPECT_EQ(peer->Command("read")["reply"], "closed");
  std::string log = Log();
  // The terminal is told "Error" while the log entry says "Warning". The second check covers all
  // that this test logged, so no other entry may carry the Error status either.
  EXPECT_NE(log.find("<CmdStatus>Warning</CmdStatus>"), std::string::npos);
  EXPECT_EQ(log.find("<CmdStatus>Error</CmdStatus>"), std::string::npos);
}

TEST_F(ClientSessionTest, TerminalGoneDuringLoginIsDroppedAndOthersGoOn) {
  StartServer();
  // A session that stays logged in throughout. It shows at the end that the broken logins did not
  // disturb other terminals, and it is the one connection left when the count is back to 1.
  auto bystander = LoggedIn();
  for (const char* gone : {"login half=1", "login half=1 reset=1"}) {
    SCOPED_TRACE(gone);
    auto peer = Peer();
    ASSERT_EQ(peer->Command("connect")["reply"], "ok");
    ASSERT_EQ(peer->Command("greeting")["reply"], "greeting");
    ASSERT_EQ(peer->Command(gone)["reply"], "ok");
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectionCount() == 1; }));
  // The failed-login message was still attempted, and logged as failed.
  EXPECT_NE(Log().find("Login Failed! -- Disconnecting.</TextResponse>"), std::string::npos);
  EXPECT_NE(Log().find(" ** FAILED ** "), std::string::npos);

  EXPECT_EQ(bystander->Command("request serverversion")["reply"], "ok");
  EXPECT_EQ(bystander->Command("read")["code"], "500000");
}

TEST_F(ClientSessionTest, GoingOfflineDuringLoginSends2003AndNothingMore) {
  StartServer();
  auto peer = Peer();
  ASSERT_EQ(peer->Command("connect")["reply"], "ok");
  ASSERT_EQ(peer->Command("greeting")["reply"], "greeting");
  // Until the join below, the checks are EXPECTs on purpose: an ASSERT that returned early would
  // destroy a thread that is still joinable, and that terminates the whole test program.
  std::thread offline = GoOffline();
  PeerReply answer = peer->Command("read");
  EXPECT_EQ(answer["code"], "002003");
  EXPECT_EQ(answer["status"], "Error");
  EXPECT_EQ(answer["text"], "System going off line - please try again later...");
  EXPECT_EQ(peer->Command("read")["reply"], "closed");
  offline.join();
}

TEST_F(ClientSessionTest, ConnectionOverTheLimitIsRefusedAfterAFullLogin) {
  StartServer();
  // The call returns the limit now in force, so the test goes on with a limit of 2 confirmed.
  ASSERT_EQ(server_->SetMaxConnections(2), 2);
  auto first = LoggedIn();
  auto second = LoggedIn();
  // Both sessions have to be counted before the third terminal connects; otherwise it might still
  // fall within the limit and be let in.
  ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectionCount() == 2; }));

  auto third = Peer();
  ASSERT_EQ(third->Command("connect")["reply"], "ok");
  ASSERT_EQ(third->Command("greeting")["reply"], "greeting");
  ASSERT_EQ(third->Command("login")["reply"], "ok");
  PeerReply refused = third->Command("read");
  EXPECT_EQ(refused["code"], "002006");
  EXPECT_EQ(refused["status"], "Error");
  EXPECT_EQ(refused["text"], "REFUSED - Max Connections (Failed)");
  EXPECT_EQ(third->Command("read")["reply"], "closed");
  EXPECT_NE(Log().find("Has Set Max Connection flag to TRUE  with 2 sockets"), std::string::npos);

  // The two sessions within the limit carry on.
  EXPECT_EQ(first->Command("request serverversion")["reply"], "ok");
  EXPECT_EQ(first->Command("read")["code"], "500000");
}

// Requests.

TEST_F(ClientSessionTest, BadRequestsAreAnsweredAtOnceInClearAndNotQueued) {
  struct Case {
    const char* name;
    std::string frame_hex;  // without the ETX
    std::string code;
    std::string text;
  };
  // Turns bytes into the hex text of the peer's raw command: 0x1C becomes "1C". The loop variable
  // is unsigned, since a plain char of 0x80 or above can be negative and would index outside
  // `digits`.
  auto hex = [](const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  // The character after FS (0x1c) selects the outcome: '0' is refused as clear text, '1' as an old
  // client, 'E' as weak encryption, and '2' is taken for an encrypted request and fails in
  // decryption. In the binary row that character is the byte 0x32, which is '2', hence 004011.
  // Literals are split after "\x1c" so that the digits behind it do not join the escape.
  const Case cases[] = {
      {"no FS", hex("garbage"), "004010", "Unrecognized Request Format."},
      {"empty frame", "", "004010", "Unrecognized Request Format."},
      {"clear",
       hex("T1\x1c"
           "000\x02TStream=Transaction"),
       "004005", "Clear Text Request NOT supported."},
      {"old client",
       hex("T1\x1c"
           "100\x02xx"),
       "004006", "Old Client NOT Supported"},
      {"weak",
       hex("T1\x1c"
           "E00\x02xx"),
       "004004", "Weak Encryption Request NOT supported."},
      {"odd key blob",
       hex("T1\x1c"
           "200\x02\x11"
           "ABC\x12"
           "00"),
       "004011", "Error occured while decrypting request."},
      {"binary", hex(std::string("\x80\xff\x01\x1c\x32\xfe\x02\x11\x12\xee", 10)), "004011",
       "Error occured while decrypting request."},
  };
  StartServer();
  auto bystander = LoggedIn();
  auto peer = LoggedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "03" is the ETX that ends the frame. For the empty row it is all that is sent, and a frame
    // of no bytes still gets an answer.
    ASSERT_EQ(peer->Command("raw hex=" + c.frame_hex + "03")["reply"], "ok");
    PeerReply answer = peer->Command("read");
    EXPECT_EQ(answer["mode"], "0");
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_EQ(answer["status"], "Error");
    EXPECT_EQ(answer["text"], c.text);
  }
  // A frame of 40 KiB: its first 32767 bytes make one request, the byte after them is dropped
  // and the rest up to the ETX makes another.
  ASSERT_EQ(peer->Command("raw fill=40960 etx=1")["reply"], "ok");
  PeerReply first = peer->Command("read");
  PeerReply second = peer->Command("read");
  EXPECT_EQ(first["code"], "004010");
  EXPECT_EQ(first["trace_length"], "32767");
  EXPECT_EQ(second["code"], "004010");
  // 32767 bytes in the first request and one dropped make 32768, which leaves 40960 - 32768 = 8192
  // for the second.
  EXPECT_EQ(second["trace_length"], std::to_string(40960 - 32768));
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);

  // Both sessions still serve their terminals.
  HostSide host(ByInvoice);
  // The host side starts after the check that nothing was queued, so it could not have removed a
  // record before the count. Each terminal then reads its acknowledgement, compared by its
  // seven-character prefix, and its approval.
  for (TerminalPeer* terminal : {peer.get(), bystander.get()}) {
    ASSERT_EQ(terminal->Command("request sale InvoiceNo=A1")["reply"], "ok");
    EXPECT_EQ(terminal->Command("read")["text"].substr(0, 7), "Queued:");
    EXPECT_EQ(terminal->Command("read")["status"], "Approved");
  }
}

TEST_F(ClientSessionTest, ServerVersionIsAnsweredEncryptedAndNotQueued) {
  StartServer();
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request serverversion @trace=Lane7")["reply"], "ok");
  // The first frame read is the answer itself: a request that is not queued gets no "Queued:"
  // acknowledgement. Mode "2" marks an encrypted frame, where acknowledgements and errors have
  // "0".
  PeerReply answer = peer->Command("read");
  EXPECT_EQ(answer["mode"], "2");
  EXPECT_EQ(answer["decrypted"], "yes");
  EXPECT_EQ(answer["origin"], "Server");
  EXPECT_EQ(answer["code"], "500000");
  EXPECT_EQ(answer["status"], "Success");
  EXPECT_EQ(answer["text"], "VK 5.10");
  EXPECT_EQ(answer["trace"], "Lane7");
  EXPECT_EQ(answer["product_name"], "Zentrix");
  EXPECT_EQ(answer["product_version"], "VK 5.10");
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);
}

TEST_F(ClientSessionTest, AcknowledgementsCountTheQueueAndFollowTheFrames) {
  StartServer();
  auto peer = LoggedIn();
  // Two requests in one write, then one split over several writes.
  ASSERT_EQ(peer->Command("request sale InvoiceNo=H1 @copies=2")["reply"], "ok");
  ASSERT_EQ(peer->Command("request sale InvoiceNo=H2 @parts=4")["reply"], "ok");
  // The last three digits count the records that were queued before this one: 000 for the first,
  // then 001 and 002. This holds because no host side runs here, so nothing leaves the queue in
  // between.
  const char* expected[][2] = {
      {"T1", "Queued:045:000"}, {"T2", "Queued:045:001"}, {"T3", "Queued:045:002"}};
  for (auto [trace, text] : expected) {
    PeerReply ack = peer->Command("read");
    EXPECT_EQ(ack["mode"], "0");
    EXPECT_EQ(ack["code"], "000000");
    EXPECT_EQ(ack["status"], "Success");
    EXPECT_EQ(ack["text"], text);
    EXPECT_EQ(ack["trace"], trace);
  }
  // The session queues each record right after its acknowledgement.
  EXPECT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 3; }));
  TransactionList queued;
  GetTransactionQueue().CopyAll(queued);
  for (const Transaction& record : queued) {
    EXPECT_EQ(record.State, ProcessingState::kQueued);
    // A prefix test: rfind with position 0 can match just at the start. The port after the colon
    // differs from run to run.
    EXPECT_EQ(record.Requester.rfind("127.0.0.1:", 0), 0u) << record.Requester;
  }
}

TEST_F(ClientSessionTest, DeliversEveryFinishedStateWithItsCode) {
  StartServer();
  HostSide host(ByInvoice);
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request sale InvoiceNo=A1 Purchase=12.34")["reply"], "ok");
  ASSERT_EQ(peer->Command("request sale InvoiceNo=D2")["reply"], "ok");
  ASSERT_EQ(peer->Command("request sale InvoiceNo=L3")["reply"], "ok");
  ASSERT_EQ(peer->Command("request sale InvoiceNo=N4")["reply"], "ok");
  // Keyed by trace text because acknowledgements and answers mix in an order that depends on
  // timing. The peer numbers its requests, so T1 to T4 belong to A1, D2, L3 and N4.
  std::map<std::string, PeerReply> answers;
  // Four requests give eight frames, an acknowledgement and an outcome for each. If one outcome
  // came twice in place of another, the map would hold fewer than four entries and the size check
  // would fail.
  for (int i = 0; i < 8; ++i) {
    PeerReply frame = peer->Command("read");
    ASSERT_EQ(frame["reply"], "frame");
    if (frame["text"].rfind("Queued:", 0) != 0) answers[frame["trace"]] = frame;
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers["T1"]["mode"], "2");
  EXPECT_EQ(answers["T1"]["origin"], "Processor");
  EXPECT_EQ(answers["T1"]["status"], "Approved");
  EXPECT_EQ(answers["T1"]["text"], "APPROVED");
  EXPECT_EQ(answers["T1"]["purchase"], "12.34");
  EXPECT_EQ(answers["T2"]["mode"], "2");
  EXPECT_EQ(answers["T2"]["status"], "Declined");
  EXPECT_EQ(answers["T3"]["mode"], "0");
  EXPECT_EQ(answers["T3"]["code"], "004003");
  EXPECT_EQ(answers["T3"]["text"], "Host Unreachable");
  EXPECT_EQ(answers["T4"]["code"], "004027");
  EXPECT_EQ(answers["T4"]["text"], "Zentrix is Being Requested to ShutDown Restart Zentrix!");
  // Each delivered record leaves the queue, and its outcome is settled.
  EXPECT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
  // All eight frames have been read, so a further one within 1.5 seconds would be an outcome
  // delivered twice.
  EXPECT_EQ(peer->Command("read wait=1.5")["reply"], "timeout");
  for (const char* trace : {"A1", "D2", "L3", "N4"}) {
    EXPECT_EQ(StoredWithTrace(trace, true), 0) << trace;
    EXPECT_EQ(StoredWithTrace(trace, false), 0) << trace;
  }
}

// A delivered approval's settle is on the disk before the record counts as finished: a power
// loss from then on cannot bring back its in-flight entry, which would reverse at the next start
// an approval that the terminal has.
TEST_F(ClientSessionTest, ADeliveredApprovalIsSettledOnTheDiskBeforeItIsFinished) {
  // The hook runs on whichever thread flushes the store, while the test thread reads the results
  // at the end, so both sides take this lock.
  std::mutex disk_mutex;
  std::string disk;
  // Whether the sale counted as finished when the disk last took a write.
  bool finished_at_flush = false;
  JournalFile::SetFlushHookForTesting([&](const std::string& path, off_t size) {
    // Keeps just the first `size` bytes, the part that the flush covers. Anything appended to the
    // file since then would not survive a power loss and must not count as being on the disk.
    const std::string flushed = testing::ReadFile(path).substr(0, static_cast<size_t>(size));
    TransactionList table;
    GetTransactionQueue().CopyAll(table);
    // Also true when A7 is no longer in the table at all, so a settle that reached the disk after
    // the record was removed would be noticed just like one after it was marked finished.
    const bool finished = std::none_of(table.begin(), table.end(), [](const Transaction& record) {
      return record.InvoiceNo == "A7" && record.State != ProcessingState::kFinished;
    });
    std::lock_guard<std::mutex> lock(disk_mutex);
    disk = flushed;
    finished_at_flush = finished;
  });
  StartServer();
  HostSide host(ByInvoice);
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request sale InvoiceNo=A7 Purchase=1.00")["reply"], "ok");
  PeerReply answer;
  do {
    answer = peer->Command("read");
    ASSERT_EQ(answer["reply"], "frame");
  } while (answer["text"].rfind("Queued:", 0) == 0);
  EXPECT_EQ(answer["status"], "Approved");
  ASSERT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
  // The empty queue shows that the session is done with the sale, so its last flush has been seen.
  // The hook refers to local variables of this test and has to be taken out before they go.
  JournalFile::SetFlushHookForTesting(nullptr);

  // The power fails: the store holds what reached the disk.
  const std::string written = testing::ReadFile(kReversalStoreFileName);
  {
    std::lock_guard<std::mutex> lock(disk_mutex);
    EXPECT_FALSE(finished_at_flush);
    testing::WriteFile(kReversalStoreFileName, disk);
  }
  EXPECT_EQ(StoredWithTrace("A7", true), 0);
  testing::WriteFile(kReversalStoreFileName, written);
}

TEST_F(ClientSessionTest, AnswerReachesATerminalThatKeepsSending) {
  StartServer();
  // Declared before the host side, whose thread reads it, so that it outlives that thread. While
  // it is false the decision returns false and the sale stays queued.
  std::atomic<bool> release{false};
  HostSide host([&](Transaction& record) { return release && Answer(record, true); });
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request sale InvoiceNo=A1")["reply"], "ok");
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:000");
  ASSERT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 1; }));
  release = true;
  // A byte of the next frame every 0.2 s: no read of the session ever finds the line quiet.
  PeerReply answer;
  // Up to 100 rounds of 0.2 seconds, so about 20 seconds before the test gives up. The byte 0x41
  // is an 'A' and no ETX ever follows, so the session keeps collecting an unfinished frame while
  // it has an answer to deliver.
  for (int i = 0; i < 100 && answer["reply"] != "frame"; ++i) {
    ASSERT_EQ(peer->Command("raw hex=41")["reply"], "ok");
    answer = peer->Command("read wait=0.2");
  }
  EXPECT_EQ(answer["trace"], "T1");
  EXPECT_EQ(answer["status"], "Approved");
}

TEST_F(ClientSessionTest, AbortCancelsOnlyItsOwnTerminalsQueuedRecords) {
  StartServer();
  auto aborting = LoggedIn();
  auto other = LoggedIn();
  // The two copies go out as T1 and T2. The other terminal numbers its own requests, so the
  // records are told apart by InvoiceNo further down.
  ASSERT_EQ(aborting->Command("request sale InvoiceNo=H1 @copies=2")["reply"], "ok");
  ASSERT_EQ(other->Command("request sale InvoiceNo=H2")["reply"], "ok");
  EXPECT_EQ(aborting->Command("read")["trace"], "T1");
  EXPECT_EQ(aborting->Command("read")["trace"], "T2");
  EXPECT_EQ(other->Command("read")["text"].substr(0, 7), "Queued:");

  // ByInvoice leaves invoices beginning with H in the queue, so the abort is the one thing that
  // can finish a record here.
  HostSide host(ByInvoice);
  ASSERT_EQ(aborting->Command("request abort")["reply"], "ok");
  // A set, because the order of the two cancellations is not fixed. Had one record been cancelled
  // twice, a single entry would remain and the comparison would fail.
  std::set<std::string> cancelled;
  for (int i = 0; i < 2; ++i) {
    PeerReply answer = aborting->Command("read");
    EXPECT_EQ(answer["code"], "001010");
    EXPECT_EQ(answer["text"], "User Abort.");
    cancelled.insert(answer["trace"]);
  }
  EXPECT_EQ(cancelled, (std::set<std::string>{"T1", "T2"}));
  // No answer of the abort itself; the other terminal's record stays queued.
  EXPECT_EQ(aborting->Command("read wait=1.5")["reply"], "timeout");
  EXPECT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 1; }));
  TransactionList left;
  GetTransactionQueue().CopyAll(left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].InvoiceNo, "H2");
  EXPECT_EQ(left[0].State, ProcessingState::kQueued);
}

TEST_F(ClientSessionTest, UndeliverableApprovalsAreReversedOnlyWhenReversible) {
  struct Case {
    std::string request;
    bool approved;
    bool reversed;
  };
  // A reversal needs both an approval and a type that can be reversed: the declined sale and the
  // approved authonly each lack one of the two. The H invoices play no part here, since the host
  // side below decides without looking at them.
  const Case cases[] = {
      {"request sale InvoiceNo=H1", true, true},
      {"request sale InvoiceNo=H1", false, false},
      {"request authonly InvoiceNo=H1", true, false},
      {"request return InvoiceNo=H1", true, true},
  };
  StartServer();
  int stan = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + (c.approved ? " approved" : " declined"));
    GetReversalIntake().Clear();
    // Each case gets a trace number of its own, "000101" for the first and "000102" for the next.
    // The store is not cleared between cases, so a shared number would count entries of an earlier
    // one.
    const std::string trace = "000" + std::to_string(++stan);
    std::atomic<bool> release{false};
    HostSide host([&](Transaction& record) {
      // Nothing is recorded as sent before the release, so the passes that merely hold the record
      // leave no entries behind.
      if (!release) return false;
      RecordAsSent(record, trace);
      return Answer(record, c.approved);
    });
    auto peer = LoggedIn();
    ASSERT_EQ(peer->Command(c.request)["reply"], "ok");
    ASSERT_EQ(peer->Command("read")["text"].substr(0, 7), "Queued:");
    // The acknowledgement goes out before the record is queued.
    ASSERT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 1; }));
    // The terminal has to be gone before the answer is released; otherwise the session could still
    // deliver it and there would be nothing to reverse.
    ASSERT_EQ(peer->Command("close")["reply"], "ok");
    // The session keeps delivering after the terminal has gone; the answer cannot be sent.
    release = true;
    ASSERT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
    // The intake was cleared at the start of this case, so the count is this case's alone: one for
    // a reversible approval, none for the rest.
    ASSERT_EQ(GetReversalIntake().Count(), c.reversed ? 1u : 0u);
    if (c.reversed) {
      TransactionList reversals;
      GetReversalIntake().CopyAll(reversals);
      EXPECT_EQ(reversals[0].Type, TransactionType::kReversal);
      EXPECT_NE(Log().find("-- because UndeliverableToClient"), std::string::npos);
    }
    // Settled by the session, or reversed: the stored reversal took the in-flight entry's place.
    EXPECT_EQ(StoredWithTrace(trace, true), 0);
    EXPECT_EQ(StoredWithTrace(trace, false), c.reversed ? 1 : 0);
  }
}

TEST_F(ClientSessionTest, IdleTerminalIsDisconnectedOnceItsPendingRecordsAreDropped) {
  SessionLimits limits;
  // Two limits of one second each: `idle` for a terminal that sends nothing, `finish` for records
  // still pending after that. The invoice H1 is never answered, so the session has to run into
  // both.
  limits.idle = 1s;
  limits.finish = 1s;
  StartServer(limits);
  HostSide host(ByInvoice);
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request sale InvoiceNo=H1")["reply"], "ok");
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:000");
  // The 20 seconds are just an upper bound for a slow machine; the read returns as soon as the
  // farewell arrives.
  PeerReply bye = peer->Command("read wait=20");
  EXPECT_EQ(bye["code"], "002004");
  EXPECT_EQ(bye["status"], "Error");
  EXPECT_EQ(bye["text"], "****Disconnecting****");
  EXPECT_EQ(peer->Command("read")["reply"], "closed");
  // The held record was dropped without an answer and without a reversal.
  EXPECT_EQ(GetTransactionQueue().Count(), 0u);
  EXPECT_EQ(GetReversalIntake().Count(), 0u);
}

TEST_F(ClientSessionTest, GoingOfflineSends2003Then2004AndKeepsTheRecords) {
  StartServer();
  auto peer = LoggedIn();
  ASSERT_EQ(peer->Command("request sale InvoiceNo=H1")["reply"], "ok");
  // Reading the acknowledgement first shows that the session has accepted the sale before the
  // server goes down. A terminal in this state gets 002004 after 002003, unlike one that is still
  // logging in.
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:000");
  std::thread offline = GoOffline();
  PeerReply first = peer->Command("read");
  EXPECT_EQ(first["code"], "002003");
  EXPECT_EQ(first["text"], "System going off line - please try again later...");
  PeerReply second = peer->Command("read");
  EXPECT_EQ(second["code"], "002004");
  EXPECT_EQ(second["text"], "****Disconnecting****");
  EXPECT_EQ(peer->Command("read")["reply"], "closed");
  offline.join();
  // The queue outlives the server object, and the record stays in it for whoever serves the queue
  // next. The fixture clears it before the next test.
  EXPECT_EQ(GetTransactionQueue().Count(), 1u);
}

TEST_F(ClientSessionTest, RequestLogLineMasksTheCardData) {
  StartServer();
  auto peer = LoggedIn();
  // The mask keeps the length and the last four digits of the card number: 16 digits become 12 X
  // and "1111". The 20 digits after '=' are masked completely, as are the three of CVVData.
  ASSERT_EQ(peer->Command("request sale InvoiceNo=H1 Track2=4111111111111111=25121015432112345678 "
                          "CVVData=123")["reply"],
            "ok");
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:000");
  ASSERT_EQ(
      peer->Command("request sale InvoiceNo=H2 AcctNo=5454545454545454 ExpDate=1225")["reply"],
      "ok");
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:001");
  // A decrypted request whose field begins with '2' after its FS looks like an encrypted frame;
  // its card data is masked all the same.
  ASSERT_EQ(peer->Command("request debitsale InvoiceNo=H3 2nd=x")["reply"], "ok");
  ASSERT_EQ(peer->Command("read")["text"], "Queued:045:002");
  std::string log = Log();
  EXPECT_NE(log.find("Track2=XXXXXXXXXXXX1111=XXXXXXXXXXXXXXXXXXXX"), std::string::npos);
  EXPECT_NE(log.find("CVVData=XXX"), std::string::npos);
  EXPECT_NE(log.find("AcctNo=XXXXXXXXXXXX5454"), std::string::npos);
  EXPECT_NE(log.find("ExpDate=XXXX"), std::string::npos);
  EXPECT_NE(log.find("2nd=x"), std::string::npos);
  // The finds above have shown that the requests are in the log. These checks for absence mean
  // something just because of that, and they cover the whole log of the test, not single lines.
  for (const char* secret : {"4111111111111111", "5454545454545454", "30121010000000000",
                             "0123456789ABCDEF", "FFFF9876543210E0"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ClientSessionTest, TraceTextCannotWriteLinesIntoTheLog) {
  StartServer();
  HostSide host(ByInvoice);
  auto peer = LoggedIn();
  // The trace text ends its line and adds an entry that looks like the server's own.
  const std::string forged = "[09:15:03]Completed Reversal (on Attempt# 1) for this Transaction";
  // The peer decodes the percent escapes: %0D%0A is a line end, %5B and %5D are the brackets, %20
  // a space and %23 the '#'. The last line then equals `forged`.
  ASSERT_EQ(peer->Command("request sale InvoiceNo=A1 "
                          "@trace=T1%0D%0A----------%0D%0A%5B09:15:03%5DCompleted%20Reversal%20(on"
                          "%20Attempt%23%201)%20for%20this%20Transaction")["reply"],
            "ok");
  EXPECT_EQ(peer->Command("read")["text"].substr(0, 7), "Queued:");
  PeerReply answer = peer->Command("read");
  EXPECT_EQ(answer["status"], "Approved");
  // The terminal gets its trace text back as it sent it.
  EXPECT_EQ(answer["trace"], "T1\r\n----------\r\n" + forged);

  const std::string log = Log();
  size_t shown = 0;
  // Splits the log at its CR LF line ends. Text after the last line end is not looked at, which is
  // fine for entries that end their lines.
  for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    const std::string line = log.substr(start, end - start);
    if (line.find("Completed Reversal") == std::string::npos) continue;
    // The line ends must appear as the visible characters \r\n, with the whole trace text on one
    // line. Had they been written raw, the forged entry would stand on a line without "T1" before
    // it, and this find would fail.
    EXPECT_NE(line.find("T1\\r\\n----------\\r\\n" + forged), std::string::npos) << line;
    ++shown;
  }
  // Without a line that shows the trace text the loop would have checked nothing, so at least one
  // is required.
  EXPECT_GT(shown, 0u) << log;
}

// A terminal that sends a flood without ETX gets an answer for every 32767 bytes, and the log
// shows each of those requests and each echo of its trace text cut to its bound.
TEST_F(ClientSessionTest, FloodWithoutEtxIsLoggedWithinTheBound) {
  constexpr int kFrames = 8;
  StartServer();
  auto peer = LoggedIn();
  // 8 * 32768 = 262144 bytes. Each block of 32768 gives a request of 32767 bytes and one dropped
  // byte, so the flood ends exactly with the eighth answer and leaves no remainder waiting for an
  // ETX.
  ASSERT_EQ(peer->Command("raw fill=" + std::to_string(kFrames * 32768))["reply"], "ok");
  for (int i = 0; i < kFrames; ++i) {
    PeerReply answer = peer->Command("read");
    ASSERT_EQ(answer["code"], "004010");
    EXPECT_EQ(answer["trace_length"], "32767");
  }
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log = Log();
    // Two marks per request, one where the request is logged and one where the answer echoes its
    // trace text: 16 in all.
    return Count(log, "...{Truncated, 32767 bytes}") == 2 * kFrames;
  })) << Count(log, "...{Truncated, 32767 bytes}");
  // At most 4096 bytes of log per request, 32768 in total, against the 262144 bytes that the
  // terminal sent.
  EXPECT_LT(log.size(), kFrames * 4096u);
}

TEST_F(ClientSessionTest, CommandLineTerminalCompletesASale) {
  StartServer();
  HostSide host(ByInvoice);
  // Starts at a value that is not success, so the check below cannot pass unless the run has set
  // it.
  int status = -1;
  std::string output = testing::RunTerminal(
      {"--port", std::to_string(port_), "--key-material", SessionEnvironment::key_material(),
       "sale", "--amount", "12.34", "--invoice", "A1"},
      status);
  EXPECT_EQ(status, 0) << output;
  // The program prints its values percent-encoded: %3A is a colon, so this is "Queued:045:000".
  EXPECT_NE(output.find("text=Queued%3A045%3A000"), std::string::npos) << output;
  EXPECT_NE(output.find("status=Approved"), std::string::npos) << output;
  EXPECT_NE(output.find("purchase=12.34"), std::string::npos) << output;
}

TEST_F(ClientSessionTest, TwoHundredTerminalsAreServedAndTheNextIsRefused) {
  StartServer();
  // Approves whatever is queued, with no entry in the reversal store, since this test is about the
  // number of terminals and not about settling.
  HostSide host([](Transaction& record) { return Answer(record, true); });
  int status = -1;
  std::string output = testing::RunTerminal(
      {"--port", std::to_string(port_), "--key-material", SessionEnvironment::key_material(),
       "swarm", "--terminals", "200", "--requests", "3", "--extra", "1"},
      status);
  EXPECT_EQ(status, 0) << output;
  // Just the first line of the output is the summary. If there is no line end, find returns npos
  // and substr takes the whole text.
  PeerReply summary = testing::ParseReply(output.substr(0, output.find('\n')));
  // This test sets no connection limit, so the one refusal comes from the limit that the server
  // has by default. 200 terminals with 3 requests each make the 600 answers; a lost or doubled one
  // shows in the two counts after that.
  EXPECT_EQ(summary["logged_in"], "200");
  EXPECT_EQ(summary["answered"], "600");
  EXPECT_EQ(summary["unanswered"], "0");
  EXPECT_EQ(summary["duplicates"], "0");
  EXPECT_EQ(summary["refused"], "1");
  EXPECT_TRUE(WaitUntil([] { return GetTransactionQueue().Count() == 0; }));
}

}  // namespace
}  // namespace qvx
