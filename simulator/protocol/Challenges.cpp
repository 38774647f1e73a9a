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

bool ChallengeBook::KeyOf(std::string_view hex, Key& key) {
  if (hex.size() != 32) return false;
  key = {0, 0};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    key[i / 16] = key[i / 16] << 4 | digit;
  }
  return true;
}

std::string ChallengeBook::HexOf(const Key& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (std::size_t i = 0; i < hex.size(); ++i) {
    hex[i] = kHex[(key[i / 16] >> (4 * (15 - i % 16))) & 0x0F];
  }
  return hex;
}

void ChallengeBook::ForgetOld(double now) {
  // Expired challenges are kept for a second lifetime, so that a late reply
  // is told "expired" rather than "unknown".
  while (!order_.empty()) {
    const bool old = now - order_.front().issued > 2 * kLifetimeSeconds;
    if (!old && entries_.size() < capacity_) break;
    entries_.erase(order_.front().key);
    order_.pop_front();
  }
}

std::string ChallengeBook::Issue(const std::string& session, ChallengeIssue how) {
  std::string challenge = RandomHex(16);
  Key key;
  KeyOf(challenge, key);
  const double now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetOld(now);
  const double issued = how == ChallengeIssue::kExpired ? now - kLifetimeSeconds - 1 : now;
  // 128 random bits: never the key of one still known.
  entries_.insert_or_assign(key, Entry{session, issued, how == ChallengeIssue::kUsed});
  order_.push_back({key, issued});
  return challenge;
}

void ChallengeBook::Consume(const std::string& challenge, const std::string& session) {
  if (challenge.empty()) throw Refusal{kChallengeMissing, "challenge missing"};
  Key key;
  if (!KeyOf(challenge, key)) throw Refusal{kChallengeUnknown, "challenge unknown"};
  const double now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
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
  Key skipped{};
  const bool skipping = KeyOf(except, skipped);
  for (auto it = order_.rbegin(); it != order_.rend() && newest.size() < count; ++it) {
    if (skipping && it->key == skipped) continue;
    const auto entry = entries_.find(it->key);
    if (entry == entries_.end()) continue;
    newest.push_back(
        {HexOf(it->key), now - entry->second.issued > kLifetimeSeconds, entry->second.used});
  }
  return newest;
}

std::size_t ChallengeBook::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace gatewaysim
