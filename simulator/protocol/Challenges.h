// The challenges handed out and not yet forgotten, each bound to the session
// it was issued to. Kept in issue order with a hashed index: issuing and
// checking take constant time however many are pending, expired ones leave
// from the front, and at the cap the oldest one goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "protocol/DigestCheck.h"

namespace gatewaysim {

// How a challenge is handed out: fresh, or (a fault) already past its
// lifetime or already used.
enum class ChallengeIssue { kFresh, kExpired, kUsed };

class ChallengeBook {
 public:
  static constexpr double kLifetimeSeconds = 300;
  static constexpr std::size_t kDefaultCapacity = 100'000;

  explicit ChallengeBook(const Clock& clock, std::size_t capacity = kDefaultCapacity)
      : clock_(clock), capacity_(capacity) {}

  // A fresh challenge for this session (or one issued as `how` says).
  std::string Issue(const std::string& session, ChallengeIssue how = ChallengeIssue::kFresh);

  // Uses the challenge for one request of this session; throws Refusal
  // (missing, unknown, another session's, reused, expired).
  void Consume(const std::string& challenge, const std::string& session);

  std::size_t size() const;

  // Up to `count` of the newest challenges still known, newest first,
  // leaving out `except` (the one a request sent): the others its digest
  // may have been made with.
  std::vector<OtherChallenge> Newest(std::size_t count, const std::string& except) const;

 private:
  // A challenge's 16 random bytes, as its 32 lower-case hex digits give
  // them: held in the table's node itself, where a text of 32 would be a
  // second block of its own, and hashed by its first 8 bytes, which are
  // random already.
  using Key = std::array<std::uint64_t, 2>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return key[0]; }
  };
  // The key of a challenge as sent; false for a text that no challenge
  // issued can be (every one is 32 lower-case hex digits).
  static bool KeyOf(std::string_view hex, Key& key);
  static std::string HexOf(const Key& key);
  struct Entry {
    std::string session;
    double issued = 0;
    bool used = false;
  };
  struct Issued {
    Key key;
    double issued;
  };
  void ForgetOld(double now);

  const Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  // Oldest first, with the time each was issued: the old ones are found
  // here without a look-up in the table.
  std::deque<Issued> order_;
};

// Lower-case hex of this many random bytes (OpenSSL RAND_bytes).
std::string RandomHex(std::size_t bytes);

}  // namespace gatewaysim
