// The wire trace kept and shown: a recorder that keeps everything a call's
// observer is given, a readable rendering of it (like `curl -v`), and each
// request as a curl command line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Gateway.h"

namespace UntTavrel {

// One thing the observer was given.
struct TraceEntry {
  enum class Kind { Digest, Request, Reply, Timings, End };
  Kind kind = Kind::End;
  DigestSteps digest;     // Kind::Digest
  TracedRequest request;  // Kind::Request
  TracedReply reply;      // Kind::Reply
  TracedTimings timings;  // Kind::Timings
  Reply end;              // Kind::End
  // When the recorder was given it (a HAR file's start times come from it).
  std::chrono::system_clock::time_point at{};
};

// Keeps, in order, everything the calls it watches are given. One recorder
// may watch several calls one after another (a multimedia command's uploads
// and submit); each call ends with its Kind::End entry.
class TraceRecorder : public WireObserver {
 public:
  void OnDigest(const DigestSteps& steps) noexcept override;
  void OnRequest(const TracedRequest& request) noexcept override;
  void OnReply(const TracedReply& reply) noexcept override;
  void OnTimings(const TracedTimings& timings) noexcept override;
  void OnEnd(const Reply& reply) noexcept override;

  const std::vector<TraceEntry>& Entries() const noexcept { return entries_; }
  void Clear() noexcept { entries_.clear(); }

 private:
  void Keep(TraceEntry entry) noexcept;
  std::vector<TraceEntry> entries_;
};

// A readable form: the digest's steps (password and first stage shown as
// "(hidden)"), each request ("> " lines) and reply ("< " lines) with their
// bodies, control bytes made visible ("\r", "\n" at the end of each line,
// other bytes below 20 hex as "\xNN"), the timings and the outcome. With
// `colour`, ANSI colours for a terminal.
std::string RenderTrace(const std::vector<TraceEntry>& entries, bool colour = false);

// Each request of the trace as one `curl` command line, in order, with its
// method, address, every header as sent (the cookie included; a
// Proxy-Authorization left to curl, which makes it from --proxy) and its body.
// It is a record of what was sent: the digest and the challenge in it are
// single-use, so running it again is refused by the gateway (a comment line
// above each command says so). File parts of an upload are shown as the
// trace shows them.
std::vector<std::string> CopyAsCurl(const std::vector<TraceEntry>& entries);

}  // namespace UntTavrel
