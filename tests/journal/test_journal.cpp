// The journal's file and its readers: created private in WAL mode at its
// schema version, newer files refused, writers of other processes, what the
// queries find, purging, and the times the readers take and show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "Times.h"
#include "journal/JournalFixture.h"

namespace {

namespace fs = std::filesystem;
using journal::Journal;
using journal::SubmissionState;
using testsupport::kAccount;
using testsupport::OpenJournal;
using testsupport::TempFolder;

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Asks SQLite itself, on a connection of the test's own.
std::string Pragma(const fs::path& file, const std::string& pragma) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, &sqlite3_close);
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA " + pragma).c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return "(none)";
  return reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
}

void Sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
}

journal::NewSubmission Text(std::vector<std::string> to, std::string text = "hi") {
  return {"normal", std::move(to), std::move(text), "CP936", 1, "", std::nullopt};
}

journal::SubmitOutcome AcceptedAs(const std::string& id) {
  return {SubmissionState::Accepted, id, "100 " + id, {}};
}

TEST(JournalFile, CreatedPrivateInItsOwnFolderInWalModeAtItsSchemaVersion) {
  TempFolder folder;
  const fs::path file = folder.path() / "data" / "morvix" / "journal.sqlite3";
  // With no umask to narrow it, a file SQLite made itself would be 644.
  const mode_t old = ::umask(0);
  {
    Journal j = OpenJournal(file);
    ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800138000"}), AcceptedAs("1")));
    EXPECT_EQ(ModeOf(folder.path() / "data"), 0700u);
    EXPECT_EQ(ModeOf(folder.path() / "data" / "morvix"), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(file.string() + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(file.string() + "-shm"), 0600u);
  }
  ::umask(old);
  EXPECT_EQ(Pragma(file, "journal_mode"), "wal");
  EXPECT_EQ(Pragma(file, "user_version"), "4");
  // A folder that exists keeps its mode.
  fs::permissions(folder.path(), fs::perms(0755));
  OpenJournal(folder.path() / "second.sqlite3");
  EXPECT_EQ(ModeOf(folder.path()), 0755u);
}

// The log is copied back into the file as it grows (on a thread of the
// journal's own from 1000 pages of log, by the writer itself past 4000)
// and then started again from its beginning, so that it does not grow with
// everything written: 4,000 submissions of a page each would make a log
// of well over 64 MiB if it were never copied back whole.
TEST(JournalFile, TheLogIsCopiedBackAndStartedAgainAsItGrows) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  constexpr int kWritten = 4000;
  {
    Journal j = OpenJournal(file);
    for (int i = 0; i < kWritten; ++i) {
      ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800138000"}, std::string(1500, 'a')),
                                     AcceptedAs(std::to_string(i))));
    }
  }
  EXPECT_LT(fs::file_size(file.string() + "-wal"), 64u << 20);
  Journal j = OpenJournal(file);
  const auto counts = j.Count(std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->submissions, kWritten);
}

// While a run holds the checkpoints the log is copied back by the writer
// every 1000 pages and started again; when the hold ends, the log is
// copied back whole and emptied at once, the journal still open, and the
// file holds every write.
TEST(JournalFile, HeldCheckpointsCopyTheLogBackOnceWhenTheHoldEnds) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  const fs::path log = file.string() + "-wal";
  constexpr int kWritten = 600;  // well past the 1000 pages of an unheld checkpoint
  Journal j = OpenJournal(file);
  const std::uintmax_t before = fs::file_size(file);
  {
    const auto hold = j.HoldCheckpoints();
    for (int i = 0; i < kWritten; ++i) {
      ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800138000"}, std::string(1500, 'a')),
                                     AcceptedAs(std::to_string(i))));
    }
    EXPECT_GT(fs::file_size(log), 1000u * 4096u);
  }
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_GT(fs::file_size(file), before);
  Journal again = OpenJournal(file);
  const auto counts = again.Count(std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->submissions, kWritten);
}

// A long held run (a bulk run of thousands of submits) keeps its log as
// short as an unheld one: copied back every 1000 pages and started again,
// never growing with what the run writes (it grew to 35 to 50 MB in a bulk
// run of 2,000 submits when the checkpoints were left to the journal's
// thread). 3,000 submissions of about two pages each write some 6,000
// pages to the log; it never holds more than 1000 and one commit's.
TEST(JournalFile, AHeldRunsLogIsStartedAgainEvery1000Pages) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  const fs::path log = file.string() + "-wal";
  constexpr int kWritten = 3000;
  // A log of SQLite's: a 32-byte header, then frames of a 24-byte header
  // and a page (4096 bytes, SQLite's default).
  constexpr std::uintmax_t kLongest = 32 + (1000 + 64) * (24 + 4096);
  Journal j = OpenJournal(file);
  std::uintmax_t longest = 0;
  {
    const auto hold = j.HoldCheckpoints();
    for (int i = 0; i < kWritten; ++i) {
      ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800138000"}, std::string(1500, 'a')),
                                     AcceptedAs(std::to_string(i))));
      longest = std::max(longest, fs::file_size(log));
    }
  }
  EXPECT_GT(longest, 1000u * 4096u);  // it did reach the length that copies it back
  EXPECT_LE(longest, kLongest);
  Journal again = OpenJournal(file);
  const auto counts = again.Count(std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->submissions, kWritten);
}

TEST(JournalFile, WhatCannotBeUsedIsRefusedNamingTheFileAndWhy) {
  struct Case {
    const char* name;
    std::string setUp;    // SQL run on the file first; "" leaves it as written
    std::string content;  // bytes written first, when no SQL
    std::string error;    // in the message; "" when it opens
    std::string versionAfter;
  };
  const Case cases[] = {
      {"a newer schema", "PRAGMA user_version=5", "",
       "written by a newer version of this program (schema version 5; this one reads up to 4)",
       "5"},
      {"another program's database", "CREATE TABLE contacts(name TEXT)", "", "not a journal", "0"},
      {"not a database at all", "", "hello, this is text and not SQLite\n",
       "file is not a database", "(none)"},
      {"an empty file, as an older version 0: made a journal", "", "", "", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path file = folder.path() / "journal.sqlite3";
    if (!c.setUp.empty()) {
      Sql(file, c.setUp);
    } else {
      std::ofstream(file) << c.content;
    }
    auto opened = Journal::Open(file);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().find("journal " + file.string() + ": "), std::string::npos)
          << opened.error();
      EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    }
    EXPECT_EQ(Pragma(file, "user_version"), c.versionAfter);
  }
  // A folder that cannot be made: a file stands where it should be.
  TempFolder folder;
  std::ofstream(folder.path() / "plain") << "x";
  auto opened = Journal::Open(folder.path() / "plain" / "journal.sqlite3");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("cannot create the folder " + (folder.path() / "plain").string()),
            std::string::npos)
      << opened.error();
  EXPECT_FALSE(Journal::Open(""));
}

TEST(JournalFile, TheDefaultFileFollowsXdgDataHomeThenHome) {
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string data = savedData ? savedData : "", home = savedHome ? savedHome : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(journal::DefaultFile(), fs::path("/x/data/morvix/journal.sqlite3"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(journal::DefaultFile(), fs::path("/h/.local/share/morvix/journal.sqlite3"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(journal::DefaultFile(), fs::path("/h/.local/share/morvix/journal.sqlite3"));
  ::unsetenv("HOME");
  EXPECT_EQ(journal::DefaultFile(), fs::path());
  savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

// A child process that opens the journal, begins a submission and is killed
// before it can finish it.
pid_t KilledWhileSending(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto opened = Journal::Open(file);
    if (opened) opened->BeginSubmission(kAccount, Text({"13800138000"}, "from the child"));
    ::raise(SIGKILL);
    ::_exit(1);
  }
  return child;
}

// A journal whose clock reads `now`.
Journal JournalAt(const TempFolder& folder, const journal::Millis& now) {
  journal::OpenOptions options;
  options.clock = [&now] { return now; };
  return OpenJournal(folder.path() / "journal.sqlite3", options);
}

journal::MessageView Only(Journal& j, std::int64_t id) {
  journal::MessageQuery q;
  q.journalId = id;
  auto found = j.Messages(q);
  if (!found || found->size() != 1) throw std::runtime_error("no J" + std::to_string(id));
  return found->front();
}

TEST(JournalWriters, ASendingRowWhoseWriterIsGoneReadsAsUncertain) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  Journal j = OpenJournal(file);
  auto mine = j.BeginSubmission(kAccount, Text({"13900139000"}, "from the test"));
  ASSERT_TRUE(mine) << mine.error();

  // Killed and not yet reaped (a zombie), then reaped: gone both times.
  const pid_t child = KilledWhileSending(file);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_status, SIGKILL);
  journal::MessageQuery uncertain;
  uncertain.status = "uncertain";
  auto found = j.Messages(uncertain);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().text, "from the child");
  ::waitpid(child, nullptr, 0);

  // A journal opened now settles it in the file; this process's own row,
  // its writer running, is still sending.
  Journal again = OpenJournal(file);
  const journal::MessageView theirs = Only(again, *mine + 1);
  EXPECT_EQ(theirs.state, SubmissionState::Uncertain);
  EXPECT_NE(theirs.reply.find("(" + std::to_string(child) + ") ended before"), std::string::npos)
      << theirs.reply;
  EXPECT_EQ(journal::Summary(theirs), "uncertain");
  EXPECT_EQ(Only(again, *mine).state, SubmissionState::Sending);
  journal::MessageQuery sending;
  sending.status = "sending";
  EXPECT_EQ(again.Messages(sending)->size(), 1u);
}

// Short-lived writers, one after the other, as `morvix send` processes
// are: each opens the journal alone (so SQLite reads the whole log again to
// rebuild its index), writes a submission and its outcome, and closes. The
// log stays short: the writer that leaves it long empties it as it closes.
// Left to grow, 200 such sends leave a log of about 10 MB (twelve pages a
// send), every page of it read again by each later opening.
TEST(JournalFile, ShortLivedWritersLeaveTheLogShort) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  const fs::path log = file.string() + "-wal";
  constexpr int kSends = 200;
  std::uintmax_t longest = 0;
  for (int i = 0; i < kSends; ++i) {
    {
      Journal j = OpenJournal(file);
      auto id = j.BeginSubmission(kAccount, Text({"13800138000"}));
      ASSERT_TRUE(id) << id.error();
      ASSERT_TRUE(j.FinishSubmission(*id, AcceptedAs(std::to_string(i))));
    }
    longest = std::max(longest, fs::file_size(log));
  }
  EXPECT_LT(longest, 1u << 20);
  Journal j = OpenJournal(file);
  journal::MessageQuery accepted;
  accepted.status = "accepted";
  accepted.limit = 1000;
  EXPECT_EQ(j.Messages(accepted)->size(), std::size_t{kSends});
}

TEST(JournalWriters, TwoProcessesWritingAtOnceLoseNothing) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  OpenJournal(file);  // made before, so that the two only write
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        auto opened = Journal::Open(file);
        if (!opened) {
          ++failures;
          continue;
        }
        auto id = opened->BeginSubmission(kAccount, Text({"13800138000"}));
        if (!id || !opened->FinishSubmission(*id, AcceptedAs(std::to_string(p * kEach + i)))) {
          ++failures;
        }
      }
      ::_exit(failures > 100 ? 100 : failures);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed in one process";
  }
  Journal j = OpenJournal(file);
  auto counts = j.Count(std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->submissions, 2 * kEach);
  journal::MessageQuery accepted;
  accepted.status = "accepted";
  accepted.limit = 1000;
  EXPECT_EQ(j.Messages(accepted)->size(), 2u * kEach);
}

// A new journal opened by several processes at the same moment (two first
// sends at once): each opens it, none is refused with "database is locked"
// (setting WAL mode does not wait for a busy file on its own). Forty rounds
// of four processes released together by closing one pipe.
TEST(JournalWriters, ANewFileOpenedByProcessesAtOnceOpensForEach) {
  constexpr int kRounds = 40, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempFolder folder;
    const fs::path file = folder.path() / "journal.sqlite3";
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(start[1]);
        char ignored;
        (void)::read(start[0], &ignored, 1);  // until the parent closes its end
        auto opened = Journal::Open(file);
        if (!opened) {
          std::fprintf(stderr, "%s\n", opened.error().c_str());
          ::_exit(1);
        }
        ::_exit(opened->BeginSubmission(kAccount, Text({"13800138000"})) ? 0 : 2);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": a process could not open or write the new journal";
    }
    EXPECT_EQ(Pragma(file, "journal_mode"), "wal");
  }
}

// What threads writing at once left: no thread's write failed, each was
// refused `refusedEach` times as it should be, every entry ids[t][i] is
// distinct, of `each` a thread, and holds its own text, "t<t> n<i>",
// accepted under that text as the message id its writer gave it.
void ExpectEveryThreadsWrites(Journal& j, const std::vector<int>& failures,
                              const std::vector<int>& refusedAsTheyShould, int refusedEach,
                              const std::vector<std::vector<std::int64_t>>& ids, int each) {
  std::set<std::int64_t> distinct;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(refusedAsTheyShould[t], refusedEach) << "thread " << t;
    distinct.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(distinct.size(), ids.size() * static_cast<std::size_t>(each));
  // Each entry holds its own text, accepted under the message id its
  // writer gave it.
  for (std::size_t t = 0; t < ids.size(); ++t) {
    for (std::size_t i = 0; i < ids[t].size(); ++i) {
      journal::MessageQuery q;
      q.journalId = ids[t][i];
      const auto found = j.Messages(q);
      ASSERT_TRUE(found && found->size() == 1u);
      const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
      EXPECT_EQ(found->front().text, text);
      EXPECT_EQ(found->front().messageId, text);
      EXPECT_EQ(found->front().state, SubmissionState::Accepted);
    }
  }
}

// Threads writing through one journal at once, each with its entries,
// its failures and the refusals it got as it should.
struct WritersAtOnce {
  static constexpr int kThreads = 8, kEach = 40;
  TempFolder folder;
  Journal j = OpenJournal(folder.path() / "journal.sqlite3");
  std::vector<std::vector<std::int64_t>> ids = std::vector<std::vector<std::int64_t>>(kThreads);
  std::vector<int> failures = std::vector<int>(kThreads, 0);
  std::vector<int> refusedAsTheyShould = std::vector<int>(kThreads, 0);

  // Runs write(t) on each of kThreads threads at once, until all end.
  void Run(const std::function<void(int)>& write) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&write, t] { write(t); });
    for (std::thread& t : threads) t.join();
  }
};

// Threads of one process writing through one journal at once have their
// writes grouped into shared transactions: each write still lands whole
// and once, each caller gets its own journal id, and a write that fails
// (the end of a journal entry that does not exist) fails alone.
TEST(JournalWriters, ThreadsWritingAtOnceThroughOneJournalEachGetTheirOwn) {
  WritersAtOnce w;
  Journal& j = w.j;
  constexpr int kEach = WritersAtOnce::kEach;
  w.Run([&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
      auto id = j.BeginSubmission(kAccount, Text({"13800138000"}, text));
      if (!id || !j.FinishSubmission(*id, AcceptedAs(text))) {
        ++w.failures[t];
        continue;
      }
      w.ids[t].push_back(*id);
      const auto none = j.FinishSubmission(1'000'000 + t * kEach + i, AcceptedAs("x"));
      if (!none && none.error().find("no journal entry") != std::string::npos) {
        ++w.refusedAsTheyShould[t];
      }
    }
  });
  ExpectEveryThreadsWrites(j, w.failures, w.refusedAsTheyShould, kEach, w.ids, kEach);
}

// Steps handed to the journal's writer thread (WriteSubmissionStepsSoon)
// by threads at once, each the end of a thread's last submission with the
// beginning of its next, as a bulk run's workers write them: each lands
// whole and once with its own journal id, given once its commit is done,
// and steps that cannot be written (the end of an entry that does not
// exist) fail alone, the others of their group written.
TEST(JournalWriters, StepsHandedToTheWriterThreadLandEachWholeAndAlone) {
  WritersAtOnce w;
  Journal& j = w.j;
  constexpr int kEach = WritersAtOnce::kEach;
  const auto textOf = [](int t, int i) {
    return "t" + std::to_string(t) + " n" + std::to_string(i);
  };
  w.Run([&](int t) {
    for (int i = 0; i <= kEach; ++i) {
      std::vector<journal::SubmissionStep> steps;
      if (i > 0) {
        journal::SubmissionStep& end = steps.emplace_back();
        end.journalId = w.ids[t].back();
        end.outcome = AcceptedAs(textOf(t, i - 1));
      }
      if (i < kEach) {
        journal::SubmissionStep& begin = steps.emplace_back();
        begin.account = kAccount;
        begin.submission = Text({"13800138000"}, textOf(t, i));
      }
      auto underWay = j.WriteSubmissionStepsSoon(steps);
      if (!underWay.Wait()) {
        ++w.failures[t];
        continue;
      }
      if (i < kEach) w.ids[t].push_back(steps.back().journalId);

      std::vector<journal::SubmissionStep> none(1);
      none.front().journalId = 1'000'000 + t * kEach + i;
      none.front().outcome = AcceptedAs("x");
      auto refused = j.WriteSubmissionStepsSoon(none);
      const auto& result = refused.Wait();
      if (!result && result.error().find("no journal entry") != std::string::npos) {
        ++w.refusedAsTheyShould[t];
      }
    }
  });
  ExpectEveryThreadsWrites(j, w.failures, w.refusedAsTheyShould, kEach + 1, w.ids, kEach);
}

// Journal ids of the messages a query finds, newest first.
std::vector<std::int64_t> Ids(Journal& j, journal::MessageQuery q) {
  auto found = j.Messages(q);
  if (!found) throw std::runtime_error(found.error());
  std::vector<std::int64_t> ids;
  for (const auto& m : *found) ids.push_back(m.journalId);
  return ids;
}

TEST(JournalReading, QueriesFindWhatTheyName) {
  TempFolder folder;
  journal::Millis now = 1'800'000'000'000;
  Journal j = JournalAt(folder, now);
  const journal::Account other{"https://gw.example.com", "1001", "demo"};
  const auto hour = std::int64_t{3'600'000};

  // J1 three hours ago to A and B: A delivered, B pending (overdue by now).
  ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800000001", "13800000002"}, "会议改到三点"),
                                 AcceptedAs("11")));
  now += hour;
  // J2 two hours ago to C: refused whole.
  ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800000003"}, "50% off_today"),
                                 {SubmissionState::Refused, "", "303 refused number", {}}));
  now += hour;
  ASSERT_TRUE(j.AddReports(kAccount, {{"11|13800000001|DELIVRD|x", true, "11", "13800000001",
                                       "DELIVRD", "x", std::nullopt, std::nullopt}}));
  // J3 an hour ago to A, another gateway: the same CorpID and login, another account.
  ASSERT_TRUE(j.RecordSubmission(other, Text({"13800000001"}, "elsewhere"), AcceptedAs("11")));
  now += hour;
  // J4 now to B: not sent.
  ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800000002"}, "later"),
                                 {SubmissionState::NotSent, "", "Could not connect", {}}));
  now += 1000;

  struct Case {
    const char* name;
    journal::MessageQuery query;
    std::vector<std::int64_t> ids;
  };
  const auto q = [&](auto&& set) {
    journal::MessageQuery query;
    query.account = kAccount;
    set(query);
    return query;
  };
  const Case cases[] = {
      {"the account, newest first", q([](auto&) {}), {4, 2, 1}},
      {"every account", q([](auto& x) { x.account.reset(); }), {4, 3, 2, 1}},
      {"to a number", q([](auto& x) { x.to = "13800000002"; }), {4, 1}},
      {"delivered to any recipient", q([](auto& x) { x.status = "delivered"; }), {1}},
      {"pending: accepted messages only", q([](auto& x) { x.status = "pending"; }), {1}},
      {"overdue after an hour", q([](auto& x) { x.status = "overdue"; }), {1}},
      {"not overdue after four hours",
       q([](auto& x) {
         x.status = "overdue";
         x.overdue = std::chrono::hours(4);
       }),
       {}},
      {"refused", q([](auto& x) { x.status = "refused"; }), {2}},
      {"a submission state", q([](auto& x) { x.status = "not_sent"; }), {4}},
      {"search the text", q([](auto& x) { x.search = "三点"; }), {1}},
      {"search a number's digits", q([](auto& x) { x.search = "0003"; }), {2}},
      {"search takes % and _ as they are", q([](auto& x) { x.search = "% off_"; }), {2}},
      {"search finds no wildcard match", q([](auto& x) { x.search = "0_"; }), {}},
      {"since a time", q([&](auto& x) { x.since = now - 2 * hour - 1000; }), {4, 2}},
      {"a page: before an id, with a limit",
       q([](auto& x) {
         x.before = 4;
         x.limit = 1;
       }),
       {2}},
      {"one journal id", q([](auto& x) { x.journalId = 1; }), {1}},
      {"an account the journal never saw",
       q([](auto& x) {
         x.account = journal::Account{"http://x", "9", "y"};
       }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(j, c.query), c.ids);
  }
  journal::MessageQuery bad;
  bad.status = "lost";
  EXPECT_FALSE(j.Messages(bad));

  // What the summaries say, overdue included.
  journal::MessageQuery all;
  all.account = kAccount;
  const auto messages = j.Messages(all);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(journal::Summary((*messages)[0]), "not sent");
  EXPECT_EQ(journal::Summary((*messages)[1]), "1 refused");
  EXPECT_EQ(journal::Summary((*messages)[2]), "1 delivered, 1 overdue");
  EXPECT_TRUE(journal::Settled((*messages)[0]));
  EXPECT_TRUE(journal::Settled((*messages)[1]));
  EXPECT_FALSE(journal::Settled((*messages)[2]));
  auto found = j.FindMessageId(kAccount, "11");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, 1);
  EXPECT_EQ(**j.FindMessageId(other, "11"), 3);
  EXPECT_FALSE(*j.FindMessageId(kAccount, "12"));
}

TEST(JournalReading, IncomingAndMultimediaAreKeptAsGiven) {
  TempFolder folder;
  Journal j = OpenJournal(folder.path() / "journal.sqlite3");
  ASSERT_TRUE(j.AddIncoming(kAccount, {{"13800138000|01|2026-12-22 03:33:19|%E4%BD%A0", true,
                                        "13800138000", "01", "2026-12-22 03:33:19", "你"},
                                       {"garbled", false, "", "", "", ""}}));
  journal::IncomingQuery q;
  q.account = kAccount;
  auto incoming = j.Incoming(q);
  ASSERT_TRUE(incoming) << incoming.error();
  ASSERT_EQ(incoming->size(), 2u);
  EXPECT_EQ((*incoming)[0].raw, "garbled");
  EXPECT_FALSE((*incoming)[0].parsed);
  EXPECT_EQ((*incoming)[1].text, "你");
  EXPECT_EQ((*incoming)[1].subNumber, "01");
  q.search = "你";
  EXPECT_EQ(j.Incoming(q)->size(), 1u);
  EXPECT_EQ(j.Count(kAccount)->unparsedIncoming, 1);

  journal::NewSubmission mms{"multimedia",
                             {"13800138000"},
                             "早上好",
                             "CP936",
                             std::nullopt,
                             "",
                             journal::Multimedia{"周报", "5\nref-a\nref-b\n", {}}};
  mms.multimedia->uploads = {{"picture", "photo.png", "http://gw/files/a/photo.png"},
                             {"description", "", "http://gw/files/b/frame.txt"}};
  auto id = j.RecordSubmission(kAccount, mms, AcceptedAs("5"));
  ASSERT_TRUE(id) << id.error();
  const journal::MessageView m = Only(j, *id);
  ASSERT_TRUE(m.multimedia);
  EXPECT_EQ(m.multimedia->title, "周报");
  EXPECT_EQ(m.multimedia->frame, "5\nref-a\nref-b\n");
  ASSERT_EQ(m.multimedia->uploads.size(), 2u);
  EXPECT_EQ(m.multimedia->uploads[0].reference, "http://gw/files/a/photo.png");
  EXPECT_EQ(m.multimedia->uploads[1].role, "description");
}

TEST(JournalReading, PurgeAndClearDeleteWhatTheySayAndIdsAreNotGivenAgain) {
  TempFolder folder;
  journal::Millis now = 1'800'000'000'000;
  Journal j = JournalAt(folder, now);
  ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800000001"}), AcceptedAs("1")));
  ASSERT_TRUE(j.AddReports(kAccount, {{"1|13800000001|DELIVRD|x", true, "1", "13800000001",
                                       "DELIVRD", "x", std::nullopt, std::nullopt},
                                      {"odd", false, "", "", "", "", std::nullopt, std::nullopt}}));
  ASSERT_TRUE(j.AddIncoming(kAccount, {{"odd", false, "", "", "", ""}}));
  now += 10'000;
  ASSERT_TRUE(j.RecordSubmission(kAccount, Text({"13800000002"}), AcceptedAs("2")));

  auto purged = j.Purge(now - 5'000);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(purged->submissions, 1);
  EXPECT_EQ(purged->reports, 2);
  EXPECT_EQ(purged->incoming, 1);
  journal::MessageQuery all;
  EXPECT_EQ(Ids(j, all), std::vector<std::int64_t>{2});

  ASSERT_TRUE(j.Clear());
  EXPECT_EQ(j.Count(std::nullopt)->submissions, 0);
  auto next = j.RecordSubmission(kAccount, Text({"13800000003"}), AcceptedAs("3"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 3);
}

TEST(JournalReading, TheDataVersionMovesWhenAnotherConnectionCommits) {
  TempFolder folder;
  const fs::path file = folder.path() / "journal.sqlite3";
  Journal reader = OpenJournal(file);
  Journal writer = OpenJournal(file);
  const auto before = reader.DataVersion();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*reader.DataVersion(), *before);
  ASSERT_TRUE(writer.RecordSubmission(kAccount, Text({"13800000001"}), AcceptedAs("1")));
  EXPECT_NE(*reader.DataVersion(), *before);
}

TEST(JournalTimes, ReadAndWrittenAsIso8601WithTheOffset) {
  const char* saved = std::getenv("TZ");
  const std::string tz = saved ? saved : "";
  ::setenv("TZ", "CST-8", 1);  // UTC+8, needing no zone files
  ::tzset();
  // Epoch seconds from Python's datetime with an explicit offset.
  EXPECT_EQ(journal::IsoLocalTime(1797881599'000), "2026-12-22T03:33:19+08:00");
  EXPECT_EQ(journal::IsoLocalTime(1797881599'999), "2026-12-22T03:33:19+08:00");

  const journal::Millis now = 1797881599'000;
  struct Case {
    const char* text;
    std::optional<journal::Millis> when;
  };
  const Case cases[] = {
      {"now", now},
      {"2h", now - 7'200'000},
      {"90s", now - 90'000},
      {"7d", now - 7 * 86'400'000LL},
      {"2026-03-01", 1772294400'000},         // local midnight
      {"2026-03-01T14:05Z", 1772373900'000},  // UTC
      {"2026-03-01 14:05:09-05:30", 1772393709'000},
      {"2026-03-01T22:05", 1772373900'000},  // local, the same as 14:05Z
      {"2026-02-30", std::nullopt},
      {"2h30m", std::nullopt},
      {"-2h", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(journal::ParseTimeOrAgo(c.text, now), c.when);
  }
  EXPECT_EQ(journal::ParseDuration("1h"), std::chrono::hours(1));
  EXPECT_EQ(journal::ParseDuration("1.5h"), std::nullopt);
  saved ? ::setenv("TZ", tz.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
