#include "protocol/Challenges.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "protocol/Replies.h"

namespace gatewaysim {

std::string RandomHex(std::size_t bytes) {
  // Drawn from OpenSSL a few KiB at a time into a pool of this thread's:
  // each RAND_bytes call takes the generator's lock and checks for a fork,
  // which cost a challenge (two draws of 16 bytes) about 4 us; the bytes are
  // the same generator's either way, and each is handed out once.
  struct Pool {
    unsigned char bytes[4096];
    std::size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  while (hex.size() < 2 * bytes) {
    if (pool.used == sizeof pool.bytes) {
      if (RAND_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes)) != 1) {
        throw std::runtime_error("no random bytes available");
      }
      pool.used = 0;
    }
    const unsigned char b = pool.bytes[pool.used];
    pool.bytes[pool.used++] = 0;  // never handed out twice, nor left behind
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

void ChallengeBook::ForgetOld(double now) {
  // Expired challenges are kept for a second lifetime, so that a late reply
  // is told "expired" rather than "unknown".
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    const bool old = it == entries_.end() || now - it->second.issued > 2 * kLifetimeSeconds;
    if (!old && entries_.size() < capacity_) break;
    if (it != entries_.end()) entries_.erase(it);
    order_.pop_front();
  }
}

std::string ChallengeBook::Issue(const std::string& session, ChallengeIssue how) {
  std::string challenge = RandomHex(16);
  const double now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetOld(now);
  const double issued = how == ChallengeIssue::kExpired ? now - kLifetimeSeconds - 1 : now;
  entries_[challenge] = Entry{session, issued, how == ChallengeIssue::kUsed};
  order_.push_back(challenge);
  return challenge;
}

void ChallengeBook::Consume(const std::string& challenge, const std::string& session) {
  if (challenge.empty()) throw Refusal{kChallengeMissing, "challenge missing"};
  const double now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(challenge);
  if (it == entries_.end()) throw Refusal{kChallengeUnknown, "challenge unknown"};
  if (session.empty() || session != it->second.session) {
    throw Refusal{kChallengeNotThisSession, "challenge not issued to this session"};
  }
  if (it->second.used) throw Refusal{kChallengeReused, "challenge already used"};
  it->second.used = true;
  if (now - it->second.issued > kLifetimeSeconds) {
    throw Refusal{kChallengeExpired, "challenge expired"};
  }
}

std::vector<OtherChallenge> ChallengeBook::Newest(std::size_t count,
                                                  const std::string& except) const {
  const double now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OtherChallenge> newest;
  for (auto it = order_.rbegin(); it != order_.rend() && newest.size() < count; ++it) {
    if (*it == except) continue;
    const auto entry = entries_.find(*it);
    if (entry == entries_.end()) continue;
    newest.push_back({*it, now - entry->second.issued > kLifetimeSeconds, entry->second.used});
  }
  return newest;
}

std::size_t ChallengeBook::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace gatewaysim
