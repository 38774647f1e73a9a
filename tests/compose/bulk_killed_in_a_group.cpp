// A bulk run that kills itself (SIGKILL) in the middle of one of its
// journal writes, for the test of what a kill there leaves
// (test_bulk_run.cpp).
//
//   bulk_killed_in_a_group PLAN JOURNAL WHEN GROUPS ROWS-FILE
//
// Runs the plan at --concurrency 4 with the password from MORVIX_PASSWORD.
// WHEN is "before-commit" or "after-commit": the write it dies in is the
// GROUPS-th that holds both rows going as sending and rows whose outcome it
// writes; just before its commit, or just after it (before its requests
// go). Before dying it writes that write's rows to ROWS-FILE as two lines,
// "sending N N ..." and "ended N N ...". Exits 1 when it never got there.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "Journal.h"
#include "bulk/Run.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bulk_killed_in_a_group PLAN JOURNAL WHEN GROUPS ROWS-FILE\n");
    return 2;
  }
  const std::string when = argv[3];
  const bool afterCommit = when == "after-commit";
  int left = std::atoi(argv[4]);
  const std::string rowsFile = argv[5];
  const char* password = std::getenv("MORVIX_PASSWORD");

  auto locked = compose::bulk::LockPlanFile(argv[1]);
  if (auto* refused = std::get_if<compose::bulk::PlanRefusal>(&locked)) {
    std::fprintf(stderr, "%s\n", refused->message.c_str());
    return 2;
  }
  const compose::bulk::LockedPlan& plan = std::get<compose::bulk::LockedPlan>(locked);
  auto journal = journal::Journal::Open(argv[2]);
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().c_str());
    return 2;
  }
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = plan.plan.settings.gateway;
  settings.codePage = plan.plan.settings.codePage;
  std::string error;
  auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const UntTavrel::Credentials account{plan.plan.settings.corpId, plan.plan.settings.loginName,
                                       password ? password : ""};

  compose::bulk::RunJob job;
  job.journal = &*journal;
  job.planId = plan.id;
  job.concurrency = 4;
  job.onJournalGroup = [&](const compose::bulk::JournalGroup& group) {
    if (group.sending.empty() || group.ended.empty() || group.committed != afterCommit) return;
    if (--left > 0) return;
    std::ofstream out(rowsFile);
    out << "sending";
    for (int row : group.sending) out << ' ' << row;
    out << "\nended";
    for (int row : group.ended) out << ' ' << row;
    out << "\n";
    out.close();
    ::raise(SIGKILL);
  };
  const compose::bulk::RunResult result = compose::bulk::RunPlan(*gateway, account, plan.plan, job);
  std::fprintf(stderr, "the run ended (%s) before the write to die in\n",
               std::string(compose::bulk::EndingName(result.ending)).c_str());
  return 1;
}
