/*
 * Keeps keys in a map by blob, beside a list of the blobs in order of arrival that finds the
 * oldest without a search. Every way out goes through Remove, which wipes the key and keeps both
 * containers in step.
 */
#include "shared/session_key_cache.h"

#include <openssl/crypto.h>

namespace qvx {

SessionKeyCache::SessionKeyCache(size_t capacity, std::chrono::steady_clock::duration max_age)
    : capacity_(capacity), max_age_(max_age) {}

SessionKeyCache::~SessionKeyCache() { Clear(); }

void SessionKeyCache::Put(const std::string& blob, const Key& key) {
  if (auto found = entries_.find(blob); found != entries_.end()) Remove(found);
  // Leaves room for the new key: with a capacity of 1024, at most 1023 stay. The capacity must be
  // at least 1.
  DropOldest(capacity_ - 1);
  order_.push_back(blob);
  entries_[blob] = Entry{key, std::chrono::steady_clock::now(), std::prev(order_.end())};
}

bool SessionKeyCache::Take(const std::string& blob, Key& key) {
  // Runs before the lookup, so that a key past its age is not handed out.
  DropOldest(capacity_);
  auto found = entries_.find(blob);
  if (found == entries_.end()) return false;
  key = found->second.key;
  Remove(found);
  return true;
}

void SessionKeyCache::Clear() {
  while (!entries_.empty()) Remove(entries_.begin());
}

void SessionKeyCache::DropOldest(size_t keep) {
  const auto too_old = std::chrono::steady_clock::now() - max_age_;
  while (!order_.empty()) {
    auto oldest = entries_.find(order_.front());
    if (entries_.size() <= keep && oldest->second.added > too_old) return;
    Remove(oldest);
  }
}

void SessionKeyCache::Remove(Entries::iterator entry) {
  OPENSSL_cleanse(entry->second.key.data(), entry->second.key.size());
  order_.erase(entry->second.place);
  entries_.erase(entry);
}

}  // namespace qvx
