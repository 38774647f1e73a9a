// gateway-sim as a process: its command line, its listen addresses, a clean
// stop on SIGTERM, and no acknowledged submit lost to SIGKILL under load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/Process.h"
#include "store/Store.h"
#include "support/RawClient.h"
#include "support/SimulatorFixture.h"

// Runs the built program as a child process and checks what only a real process can show: exit
// codes, printed text, reactions to signals, and what is left on disk afterwards. Most tests here
// start a SimProcess, learn its address by polling Base(), talk to it over HTTP or a raw
// connection, then end it with Signal() and collect the result with Wait(). The ctl tests turn
// this round: the simulator runs inside the test and the child is the command-line client. Where a
// database file is used, the test removes it itself, since SimProcess cleans up only its child and
// its output file.
extern char** environ;

namespace {

// Asks the system's resolver, so the answer depends on the machine the test runs on. The result
// list belongs to the caller and is freed only when one was given back.
bool Resolves(const char* name) {
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, nullptr, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == 0;
}

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id keeps two runs of the test program at the same time out of each other's files.
// Within one run the same name gives the same path, so two children alive together need different
// tags.
fs::path TempPath(const std::string& name) {
  return fs::temp_directory_path() / ("morvix-proc-" + std::to_string(::getpid()) + "-" + name);
}

// A gateway-sim child with its stdout and stderr in a file.
class SimProcess {
 public:
  // The arguments are taken by value because argv points into their strings: nothing may be added
  // to or removed from args once the pointers are collected. The program's path goes in first and
  // serves both as argv[0] and as the file to start.
  explicit SimProcess(std::vector<std::string> args, const std::string& tag = "sim")
      : output_(TempPath(tag + ".out")) {
    args.insert(args.begin(), MORVIX_GATEWAY_SIM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in the order they were added: stdout is already the file here, so stderr
    // becomes a copy of it and both share one write position. Put before the open, it would copy
    // the stdout inherited from the test.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A positive pid_ means the child has not been reaped yet, so a test that fails halfway leaves
  // no process behind. Once Wait() has collected it the number may belong to another process, and
  // must not be signalled.
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove(output_);
  }

  // Reads the file afresh at each call, so it works while the child still runs and gives what has
  // been written so far. Text from stdout and stderr comes mixed together.
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The base address it printed once listening; "" if it did not in time.
  std::string Base(std::chrono::milliseconds wait = 10s) const {
    const std::string marker = "gateway-sim: listening on ";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = Output();
      const std::size_t at = out.find(marker);
      // The file may be read while the line is only partly there. Without waiting for its line
      // end, an address ending in port 40123 could be returned as one ending in 401.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const std::size_t start = at + marker.size();
        return out.substr(start, out.find('\n', start) - start);
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // The exit status, or 128 + the signal that ended it; -1 if it did not end in time.
  int Wait(std::chrono::milliseconds wait = 10s) {
    // Polls with WNOHANG, since a plain waitpid has no time limit. When the time runs out pid_ is
    // kept, so the destructor still kills and reaps the child.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the destructor leaves its process id alone.
        pid_ = -1;
        // A child ended by SIGKILL, which is signal 9, gives 128 + 9 = 137, the way a shell
        // reports it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path output_;
};

// Port 0 lets the system pick a free port, so tests never compete for a fixed one; Base() tells
// which it became. An empty path leaves --db out.
std::vector<std::string> Serving(const fs::path& db) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--accounts", MORVIX_DEMO_ACCOUNTS};
  if (!db.empty()) {
    args.push_back("--db");
    args.push_back(db.string());
  }
  return args;
}

// For "x.db" this removes "x.db", "x.db-wal", "x.db-shm" and "x.db-uploads". remove_all takes
// files and folders alike, and a path that is not there is no error, so it can run before a test
// as well as after it.
void RemoveDatabase(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-uploads"}) fs::remove_all(db.string() + suffix);
}

TEST(SimulatorCommandLine, BadUseExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, 0, "--max-body"},
      {{"--version"}, 0, "gateway-sim "},
      {{"--max-body", "1e30"}, 2, "--max-body"},
      {{"--max-body", "0"}, 2, "--max-body"},
      {{"--max-body", "-5"}, 2, "--max-body"},
      {{"--max-body", "ten"}, 2, "--max-body"},
      {{"--report-delay", "-1"}, 2, "--report-delay"},
      {{"--report-delay", "nan"}, 2, "--report-delay"},
      {{"--listen", "127.0.0.1:70000"}, 2, "--listen"},
      {{"--listen", "127.0.0.1"}, 2, "--listen"},
      {{"--listen", "[::1"}, 2, "--listen"},
      {{"--listen", ":8765"}, 2, "--listen"},
      {{"--code-page", "NO-SUCH-PAGE"}, 2, "code page"},
      {{"--sync", "sometimes"}, 2, "--sync"},
      {{"--max-store", "1"}, 2, "--max-store"},
      {{"--max-recipients", "0"}, 2, "--max-recipients"},
      {{"--max-parts", "256"}, 2, "--max-parts"},
      {{"--no-such-option"}, 2, "--no-such-option"},
      {{"--accounts", "/nonexistent/accounts.csv"}, 2, "accounts"},
      {{"--listen", "192.0.2.1:0"}, 2, "cannot listen"},
  };
  for (const Case& c : cases) {
    SimProcess sim(c.args, "cli");
    // Waiting comes first, so the output looked at next is complete.
    EXPECT_EQ(sim.Wait(), c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(sim.Output().find(c.says), std::string::npos) << sim.Output();
  }
}

// A challenge over a raw connection to HOST:PORT; "" when none came.
std::string RawChallengeFrom(const std::string& host, int port) {
  RawClient raw(host, port);
  // "Connection: close" has the server end the connection after the reply, so reading to the end
  // needs no parsing of the length.
  raw.Send("GET /sms/getMD5str/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return BodyOf(raw.ReadToEnd(2s));
}

TEST(SimulatorCommandLine, ListenAddressesAndTheBaseTheyPrint) {
  struct Case {
    const char* listen;
    const char* basePrefix;
    const char* connectTo;
  };
  // A wildcard address is no address to connect to, so the base printed for it names the loopback
  // address of the same family. ":::0" is the address "::" and the port 0, parted at the last
  // colon. A null connectTo means that only the printed base is checked.
  const Case cases[] = {
      {"[::1]:0", "http://[::1]:", "::1"},
      {":::0", "http://[::1]:", "::1"},
      {"[::]:0", "http://[::1]:", "::1"},
      {"0.0.0.0:0", "http://127.0.0.1:", "127.0.0.1"},
      {"localhost:0", "http://localhost:", nullptr},
  };
  for (const Case& c : cases) {
    // A machine without an /etc/hosts (a bare debootstrap) has no name
    // "localhost"; the names case then has nothing to listen on.
    if (std::string_view(c.listen).rfind("localhost", 0) == 0 && !Resolves("localhost")) continue;
    SimProcess sim({"--listen", c.listen, "--accounts", MORVIX_DEMO_ACCOUNTS}, "listen");
    const std::string base = sim.Base();
    // rfind with position 0 tests for a prefix; the port after it was picked by the system and
    // cannot be known beforehand.
    ASSERT_EQ(base.rfind(c.basePrefix, 0), 0u) << c.listen << ": " << sim.Output();
    if (c.connectTo == nullptr) continue;
    const int port = PortOf(base);
    EXPECT_EQ(RawChallengeFrom(c.connectTo, port).size(), 32u) << c.listen;

    // An upload's reference is an address a client can use.
    RawClient raw(c.connectTo, port);
    raw.Send("GET /sms/getMD5str/ HTTP/1.1\r\nHost: x\r\n\r\n");
    // This connection stays open for the upload, so there is no end to read to. The header is read
    // first, then the loop below adds to it until the 32 characters of the challenge are there.
    std::string reply = raw.ReadUntil("\r\n\r\n", 2s);
    while (BodyOf(reply).size() < 32 && raw.Readable(2s)) reply += raw.ReadUntil("\r\n", 100ms);
    const std::size_t cookieAt = reply.find("MORVIXSID=");
    ASSERT_NE(cookieAt, std::string::npos);
    // Cuts out name and value up to the first ';', leaving the attributes off: "MORVIXSID=ab;
    // Path=/" would give "MORVIXSID=ab", ready for a Cookie header.
    const std::string cookie = reply.substr(cookieAt, reply.find(';', cookieAt) - cookieAt);
    const std::string challenge = BodyOf(reply);
    std::string body;
    // Appends one multipart section. A null file leaves the filename out, which makes the section
    // a plain field. The delimiter "--b" has to match the boundary=b declared in the request's
    // Content-Type, and "--b--" closes the body.
    auto part = [&](const std::string& name, const std::string& value, const char* file) {
      body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
              (file ? std::string("; filename=\"") + file + "\"" : "") + "\r\n\r\n" + value +
              "\r\n";
    };
    part("CorpID", kDemoCorp, nullptr);
    part("LoginName", kDemoLogin, nullptr);
    // The digest is made over the challenge just fetched, and that same challenge goes along as
    // MD5Str. The cookie sent with them comes from the same reply.
    part("Password", UntTavrel::MakePasswordDigest(kDemoCorp, kDemoLogin, kDemoPassword, challenge),
         nullptr);
    part("MD5Str", challenge, nullptr);
    part("F", "GIF89a", "a.gif");
    body += "--b--\r\n";
    // Sent only once the body is complete, as Content-Length is taken from its final size.
    raw.Send("POST /sms/FileUpLoad/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + cookie +
             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string uploaded = BodyOf(raw.ReadToEnd(2s));
    // The request's Host is "x", so a reference that starts with the printed base cannot have been
    // built from what the client sent.
    EXPECT_EQ(uploaded.rfind("100 " + base + "/files/", 0), 0u) << c.listen << ": " << uploaded;
  }
}

TEST(SimulatorMessageIds, EachRunInMemoryStartsItsIdsAtARandomOffset) {
  std::vector<long long> firstIds;
  // Each pass starts a new process without a database, and the one before is killed at the end of
  // its pass. The first id of a run is therefore the only thing compared.
  for (int run = 0; run < 2; ++run) {
    SimProcess sim(Serving({}), "ids");
    const std::string base = sim.Base();
    ASSERT_FALSE(base.empty()) << sim.Output();
    httplib::Client client(base);
    const RawChallenge c = FetchRawChallenge(client);
    auto res = client.Post("/sms/putMt/", {{"Cookie", c.cookie}},
                           CredentialFields(c) + "&Mobs=13800138000&Msg=hi",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body.rfind("100 ", 0), 0u) << res->body;
    // Skips the four characters "100 ", so a reply of "100 1234567" gives 1234567.
    firstIds.push_back(std::stoll(res->body.substr(4)));
  }
  // A restarted simulator does not give the ids of the run before out again.
  EXPECT_GE(firstIds[0], 1'000'000);
  EXPECT_GE(firstIds[1], 1'000'000);
  EXPECT_NE(firstIds[0], firstIds[1]);
}

// Sets or clears the immutable flag (chattr +i) of a file or folder; false
// where the file system or the user cannot.
bool SetImmutable(const fs::path& path, bool on) {
  // Opened for reading only: that works for a folder too, and still works once the flag is set,
  // when opening for writing would fail and the flag could not be cleared again. O_NONBLOCK keeps
  // the open from waiting on a special file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first and written back with one bit changed, so the file's other
  // flags survive.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Tries the open instead of reading the mode, because root may write a file whose mode forbids it.
// Without O_CREAT and O_TRUNC the attempt changes nothing on disk.
bool Writable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A database that opens but cannot be written would answer every write
// with 500: refused at start, with its path. Made unwritable with the
// immutable flag (file or folder), or else a read-only mode where the user
// is not root.
TEST(SimulatorStartup, ADatabaseThatCannotBeWrittenIsRefused) {
  const fs::path folder = TempPath("ro");
  const fs::path db = folder / "sim.db";
  fs::create_directories(folder);
  { gatewaysim::Store made(db.string()); }
  int tried = 0;
  for (const bool wholeFolder : {false, true}) {
    SCOPED_TRACE(wholeFolder ? "an immutable folder" : "an immutable or read-only file");
    const fs::path locked = wholeFolder ? folder : db;
    // Without its -wal and -shm files, as a clean stop leaves it.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
    bool immutable = SetImmutable(locked, true);
    if (!immutable && !wholeFolder) fs::permissions(db, fs::perms::owner_read);
    // A case counts only if the lock truly took hold. For the folder that means the immutable flag
    // was set, as there is no other way tried; for the file, that opening it for writing fails, by
    // whichever means.
    if (wholeFolder ? immutable : !Writable(db)) {
      ++tried;
      SimProcess sim(Serving(db), "ro");
      EXPECT_EQ(sim.Wait(), 2) << sim.Output();
      EXPECT_NE(sim.Output().find("database \"" + db.string() + "\" cannot be written"),
                std::string::npos)
          << sim.Output();
    }
    // The flag has to go before the mode is restored, since an immutable file refuses that change
    // as well, and before the folder is removed at the end.
    if (immutable) SetImmutable(locked, false);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::remove_all(folder);
  // With neither case possible the test has checked nothing, so it reports itself as skipped and
  // not as passed.
  if (tried == 0) GTEST_SKIP() << "no way to make a file unwritable here";
}

TEST(SimulatorSignals, SigtermFinishesTheRequestInProgress) {
  const fs::path db = TempPath("term.db");
  RemoveDatabase(db);
  SimProcess sim(Serving(db), "term");
  const std::string base = sim.Base();
  ASSERT_FALSE(base.empty()) << sim.Output();
  const int port = PortOf(base);
  httplib::Client client(base);
  const RawChallenge c = FetchRawChallenge(client);
  const std::string body = CredentialFields(c) + "&Mobs=13800138000&Msg=finished%20after%20TERM";

  RawClient raw(port);
  // Content-Length announces the whole body but only its first 20 bytes are sent, so the server
  // has a request it has begun and cannot finish yet.
  ASSERT_TRUE(raw.Send("POST /sms/putMt/ HTTP/1.1\r\nHost: x\r\nCookie: " + c.cookie +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 20)));
  RawClient idle(port);  // connected, nothing sent: closed at once on the stop
  // Gives the server time to accept both connections and read the first part; a signal sent sooner
  // could find no request in progress.
  std::this_thread::sleep_for(100ms);
  sim.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(RawClient(port).connected()) << "still accepting after SIGTERM";
  idle.ReadToEnd(1s);
  EXPECT_TRUE(idle.closed());

  // The rest goes out only after the listening socket was seen closed, so the answer to it shows
  // that the stop waits for a request already begun.
  ASSERT_TRUE(raw.Send(body.substr(20)));
  const std::string reply = raw.ReadToEnd(5s);
  EXPECT_EQ(BodyOf(reply).rfind("100 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_EQ(sim.Wait(), 0) << sim.Output();

  // The database is opened here only after the child has ended. Finding exactly one message, with
  // the id the reply gave, shows that the acknowledged submit reached the file before the exit.
  gatewaysim::Store store(db.string());
  const auto messages = store.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, "finished after TERM");
  EXPECT_EQ(BodyOf(reply), "100 " + std::to_string(messages[0].id));
  RemoveDatabase(db);
}

// Uploads of a few hundred KiB go on beside the submits: an acknowledged
// upload is served back whole after the restart, as its file was stored.
TEST(SimulatorDurability, NoAcknowledgedSubmitIsLostToSigkill) {
  const fs::path db = TempPath("kill.db");
  RemoveDatabase(db);
  // Client threads write both maps under the mutex. They are read without it further down, after
  // the threads were joined.
  std::map<std::int64_t, std::string> acknowledged;
  std::map<std::string, std::string> uploaded;  // "/files/TOKEN/NAME" -> its bytes
  std::mutex mutex;
  std::atomic<int> unanswered{0};
  {
    SimProcess sim(Serving(db), "kill");
    const std::string base = sim.Base();
    ASSERT_FALSE(base.empty()) << sim.Output();
    std::atomic<bool> killed{false};
    std::atomic<int> count{0};
    std::vector<std::thread> clients;
    // The two-second timeouts bound how long a thread can hang on a server that has been killed,
    // so that the joins below come to an end.
    const auto newClient = [&base] {
      httplib::Client client(base);
      client.set_tcp_nodelay(true);
      client.set_connection_timeout(2);
      client.set_read_timeout(2);
      return client;
    };
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        // The count is only an upper bound: a thread normally leaves at its first failed exchange,
        // which the kill brings about.
        for (int i = 0; i < 100'000; ++i) {
          // A new connection per exchange, as the client library makes.
          httplib::Client client = newClient();
          const RawChallenge c = FetchRawChallenge(client);
          if (c.md5str.empty()) return;
          const std::string msg = "kill test " + std::to_string(t) + "/" + std::to_string(i);
          auto res = client.Post("/sms/putMt/", {{"Cookie", c.cookie}},
                                 CredentialFields(c) + "&Mobs=13800138000&Msg=" + Form(msg),
                                 "application/x-www-form-urlencoded");
          if (!res) {
            // Without a reply the client cannot know whether the message was stored. Such a submit
            // is counted for the printed summary and not expected in the database.
            ++unanswered;
            return;
          }
          if (res->body.rfind("100 ", 0) != 0) return;
          std::lock_guard<std::mutex> lock(mutex);
          acknowledged[std::stoll(res->body.substr(4))] = msg;
          ++count;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < 100'000; ++i) {
          httplib::Client client = newClient();
          // The thread and round numbers at the front make each upload's bytes unique, so one file
          // served in place of another is noticed. The filler adds 300 × 1024 = 307200 bytes.
          const std::string bytes = "kill upload " + std::to_string(t) + "/" + std::to_string(i) +
                                    std::string(300u << 10, static_cast<char>('a' + i % 26));
          const std::string reply = UploadAs(client, "k.bin", "application/octet-stream", bytes);
          const std::size_t files = reply.find("/files/");
          if (reply.rfind("100 ", 0) != 0 || files == std::string::npos) return;
          std::lock_guard<std::mutex> lock(mutex);
          // Only the path is kept, without the base address: the restarted server listens on a
          // port of its own, where the old address leads nowhere.
          uploaded[reply.substr(files)] = bytes;
        }
      });
    }
    // Killed in the middle of the load, with requests on the wire.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The kill comes after 1500 acknowledged submits or three seconds, whichever is first, so a
    // slow machine still gets a kill under load.
    while (count < 1500 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    sim.Signal(SIGKILL);
    killed = true;
    // The threads use variables of this block by reference, so they must be finished before it
    // ends.
    for (auto& c : clients) c.join();
    EXPECT_EQ(sim.Wait(), 128 + SIGKILL);
  }
  // Guards against an empty success: with hardly anything acknowledged, finding nothing lost would
  // prove little.
  ASSERT_GT(acknowledged.size(), 100u);

  SimProcess again(Serving(db), "kill-again");
  const std::string base = again.Base();
  ASSERT_FALSE(base.empty()) << again.Output();
  httplib::Client client(base);
  auto listing = client.Get("/sim/messages");
  ASSERT_TRUE(listing);
  const auto json = nlohmann::json::parse(listing->body);
  std::map<std::int64_t, std::string> stored;
  for (const auto& m : json["messages"]) stored[m["id"].get<std::int64_t>()] = m["msg"];
  std::size_t missing = 0;
  for (const auto& [id, msg] : acknowledged) {
    auto it = stored.find(id);
    // Checked in one direction only. A message may be stored although its reply never got out, so
    // the listing can hold more than was acknowledged, but an acknowledged one must be there with
    // its own text.
    if (it == stored.end() || it->second != msg) ++missing;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_GT(uploaded.size(), 0u);
  std::size_t uploadsMissing = 0;
  for (const auto& [path, bytes] : uploaded) {
    auto file = client.Get(path);
    if (!file || file->status != 200 || file->body != bytes) ++uploadsMissing;
  }
  EXPECT_EQ(uploadsMissing, 0u);
  std::printf(
      "acknowledged %zu, stored after restart %zu, requests unanswered at the kill %d;"
      " uploads acknowledged %zu\n",
      acknowledged.size(), stored.size(), unanswered.load(), uploaded.size());
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
  RemoveDatabase(db);
}

// gateway-sim ctl as a shell script runs it, step by step against one
// simulator: each step's exit code and what it prints.
TEST(SimulatorCtl, DrivesTheTestApiFromAScript) {
  auto simulator = StartSimulator();
  const std::string sim = simulator->BaseAddress();
  const std::string sent = ClientFor(*simulator)
                               .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2",
                                      "13800000001,13800000006", "", "hello ctl", "", "", "");
  ASSERT_EQ(sent.rfind("100 ", 0), 0u) << sent;
  const std::string id = sent.substr(4);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The steps build on each other, so their order matters. Two recipients with one part each give
  // two reports, one due at once. Advancing 30 s makes the second due, and the UNDELIV report adds
  // a third, while the refused one for 13900000000 adds none: hence 1, 2, 3. An empty text matches
  // any output, so that step checks its exit code alone.
  const Step steps[] = {
      {{"counts", "messages"}, 0, "1\n"},
      {{"counts"}, 0, "messages 1\nrecipients 2\nparts 2\nreports pending 1\nreports due 1\n"},
      {{"messages", "--to", "13800000006"}, 0, "#" + id + " "},
      {{"messages", "--to", "13800000006"},
       0,
       " normal, 1 part: hello ctl\n  13800000001 delivered: DELIVRD due "},
      {{"messages", "--kind", "long"}, 0, ""},
      {{"advance", "30"}, 0, "clock +30.0 s, now "},
      {{"counts", "reports due"}, 0, "2\n"},
      {{"report", "--message", id, "--mobile", "13800000001", "--status", "UNDELIV"},
       0,
       "report UNDELIV for #" + id + " 13800000001 part 1, due "},
      {{"report", "--message", id, "--mobile", "13900000000"},
       1,
       "message " + id + " was not sent to 13900000000 (HTTP 400)"},
      {{"counts", "reports.due"}, 0, "3\n"},
      {{"incoming", "--corp", "1001", "--mobile", "13800138000", "--text", "你好"}, 0, "100 "},
      {{"incoming", "--corp", "9999", "--mobile", "13800138000", "--text", "x"},
       1,
       "201 unknown CorpID: 9999"},
      {{"fault", "report:stall"}, 0, "100 1 report:stall"},
      {{"fault", "--clear"}, 0, "100 cleared 1"},
      {{"fault"}, 2, "give a fault, --clear or --clear-id"},
      {{"counts", "nothing"}, 2, "no count \"nothing\""},
      {{"advance", "-1"}, 2, "seconds"},
      {{"reset", "--corp", "1001"}, 0, "reset 1001\n"},
      {{"counts", "messages"}, 0, "0\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args{"ctl"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    // Added at the end, so that the subcommand stays right behind "ctl".
    args.insert(args.end(), {"--sim", sim});
    SimProcess ctl(args, "ctl");
    EXPECT_EQ(ctl.Wait(), step.status) << step.args.at(0) << ": " << ctl.Output();
    EXPECT_NE(ctl.Output().find(step.says), std::string::npos)
        << step.args.at(0) << ": " << ctl.Output();
  }
  // Nothing listening there: its own exit code, and where it tried.
  SimProcess nowhere({"ctl", "counts", "--sim", "http://127.0.0.1:1"}, "ctl");
  // Status 3 stands apart from 1, given above when the simulator refuses a request, and 2, given
  // for bad use, so a script can tell them from one another.
  EXPECT_EQ(nowhere.Wait(), 3);
  EXPECT_NE(nowhere.Output().find("cannot reach http://127.0.0.1:1: could not connect"),
            std::string::npos)
      << nowhere.Output();
}

// A listing cut at its limit says so on stderr, after the messages it
// lists on stdout, and names the option that lists more.
TEST(SimulatorCtl, AListingCutAtItsLimitSaysSoApart) {
  auto simulator = StartSimulator();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(
        ClientFor(*simulator)
            .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800000001", "", text, "", "", "")
            .rfind("100 ", 0),
        0u);
  }
  const auto list = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ctl", "messages", "--sim", simulator->BaseAddress()});
    // Child hands back stdout and stderr separately, which SimProcess does not; this test depends
    // on telling them apart.
    Child ctl(MORVIX_GATEWAY_SIM, args, {});
    return ctl.Wait();
  };
  // An empty says demands an empty stderr. Empty texts skip the comparison of the listing, as JSON
  // output has no " part: " lines to take texts from.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> texts;  // listed, in order
    std::string says;                // on stderr
  } cases[] = {
      {{"--limit", "2"},
       {"one", "two"},
       "gateway-sim ctl: the first 2 messages only, and more match (--limit up to 10000 lists "
       "more; --since, --to, --corp, --text or --kind narrow the listing)\n"},
      {{"--limit", "1"}, {"one"}, "gateway-sim ctl: the first message only, and more match ("},
      {{"--limit", "3"}, {"one", "two", "three"}, ""},
      {{}, {"one", "two", "three"}, ""},
      {{"--limit", "2", "--json"}, {}, "gateway-sim ctl: the first 2 messages only"},
  };
  for (const auto& c : cases) {
    std::string named;
    for (const std::string& a : c.args) named += a + " ";
    SCOPED_TRACE(named);
    const Finished listed = list(c.args);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> texts;
    for (std::size_t at = listed.out.find(" part: "); at != std::string::npos;
         at = listed.out.find(" part: ", at + 1)) {
      // " part: " is 7 characters long. Found at 10 with the line end at 20, it leaves a text that
      // starts at 17 and has 20 - 10 - 7 = 3 characters, such as "one".
      texts.push_back(listed.out.substr(at + 7, listed.out.find('\n', at) - at - 7));
    }
    if (!c.texts.empty()) {
      EXPECT_EQ(texts, c.texts) << listed.out;
    }
    if (c.says.empty()) {
      EXPECT_EQ(listed.err, "");
    } else {
      EXPECT_EQ(listed.err.rfind(c.says, 0), 0u) << listed.err;
    }
  }
  // The test API says it too, for a client of its own.
  const Finished json = list({"--limit", "2", "--json"});
  const auto reply = nlohmann::json::parse(json.out);
  EXPECT_EQ(reply["messages"].size(), 2u);
  EXPECT_EQ(reply["more"], true);
  // Exactly as many messages as the limit is not a cut listing: three stored and a limit of 3
  // leave nothing more to list.
  EXPECT_EQ(nlohmann::json::parse(list({"--limit", "3", "--json"}).out)["more"], false);
  // 0 and 10001 lie just outside the accepted range, whose upper end the message above gives as
  // 10000.
  EXPECT_EQ(list({"--limit", "0"}).exitCode, 2);
  EXPECT_EQ(list({"--limit", "10001"}).exitCode, 2);
}

// Texts any client sent reach a terminal escaped: a message whose text
// would retitle the window and clear the screen (the bidirectional
// controls, which this client's code page cannot carry, are in the
// gateway's TerminalText table). To a pipe, and as JSON, the bytes stay exact.
TEST(SimulatorCtl, MessageTextsAreEscapedOnATerminal) {
  auto simulator = StartSimulator();
  const std::string hostile = "hi \x1b]0;owned\x07\x1b[2J there";
  // How a terminal is shown it (written by hand).
  const std::string shown = "hi \\x1B]0;owned\\x07\\x1B[2J there";
  ASSERT_EQ(
      ClientFor(*simulator)
          .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800000001", "", hostile, "", "", "")
          .rfind("100 ", 0),
      0u);
  const std::vector<std::string> args{"ctl", "messages", "--sim", simulator->BaseAddress()};

  const TerminalRun screen = RunOnTerminal(MORVIX_GATEWAY_SIM, args, {});
  EXPECT_EQ(screen.exitCode, 0) << screen.screen;
  EXPECT_NE(screen.screen.find(" part: " + shown + "\n"), std::string::npos) << screen.screen;
  // Stricter than the check before it: no raw escape character may appear anywhere on the screen,
  // not just none in this message's text.
  EXPECT_EQ(screen.screen.find('\x1b'), std::string::npos) << screen.screen;

  Child piped(MORVIX_GATEWAY_SIM, args, {});
  const Finished pipe = piped.Wait();
  EXPECT_EQ(pipe.exitCode, 0) << pipe.err;
  EXPECT_NE(pipe.out.find(" part: " + hostile + "\n"), std::string::npos) << pipe.out;

  std::vector<std::string> asJson = args;
  asJson.push_back("--json");
  const TerminalRun json = RunOnTerminal(MORVIX_GATEWAY_SIM, asJson, {});
  EXPECT_EQ(json.exitCode, 0) << json.screen;
  // Parsing with exceptions off yields a discarded value on bad input, so a failure can show what
  // was on the screen.
  const auto document = nlohmann::json::parse(json.screen, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.screen;
  // JSON writes control characters as escapes, so even on a terminal the decoded text equals the
  // original byte for byte.
  EXPECT_EQ(document["messages"][0]["text"], hostile);
}

}  // namespace
