// SessionKeyCache: the session keys that the crypto service unwrapped from the key blobs of
// requests, each kept until the answer to its request is encrypted under the same blob, so that a
// request costs one RSA decryption. It keeps at most its capacity of keys, none longer than its
// age limit; a key that is no longer there is simply unwrapped again. A key is wiped from memory
// when it leaves. Not thread-safe: the crypto service's lock guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace qvx {

class SessionKeyCache {
 public:
  // A 128-bit RC4 key.
  using Key = std::array<unsigned char, 16>;

  static constexpr size_t kCapacity = 1024;
  // As long as a session goes on delivering after its terminal has left.
  static constexpr std::chrono::seconds kMaxAge{300};

  explicit SessionKeyCache(size_t capacity = kCapacity,
                           std::chrono::steady_clock::duration max_age = kMaxAge);
  ~SessionKeyCache();
  SessionKeyCache(const SessionKeyCache&) = delete;
  SessionKeyCache& operator=(const SessionKeyCache&) = delete;

  // Keeps `key` as the key of `blob`, in place of one kept before.
  void Put(const std::string& blob, const Key& key);
  // Takes the key of `blob` out into `key`; false when none is kept.
  bool Take(const std::string& blob, Key& key);
  void Clear();

 private:
  struct Entry {
    Key key;
    std::chrono::steady_clock::time_point added;
    std::list<std::string>::iterator place;  // in order_
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // Drops the oldest keys while more than `keep` are kept or the oldest is too old.
  void DropOldest(size_t keep);
  void Remove(Entries::iterator entry);

  const size_t capacity_;
  const std::chrono::steady_clock::duration max_age_;
  Entries entries_;
  std::list<std::string> order_;  // the blobs of entries_, oldest first
};

}  // namespace qvx
