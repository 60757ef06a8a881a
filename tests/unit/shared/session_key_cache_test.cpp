/*
 * Checks a cache that hands out each session key once, to the caller naming the blob it was stored
 * under. Putting the same blob again replaces its key and makes it the newest, and a full cache
 * gives up its oldest entry.
 */
#include "shared/session_key_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qvx {
namespace {

SessionKeyCache::Key KeyOf(unsigned char value) {
  SessionKeyCache::Key key;
  key.fill(value);
  return key;
}

TEST(SessionKeyCacheTest, AKeyIsTakenOnceUnderItsOwnBlob) {
  SessionKeyCache cache;
  cache.Put("blob A", KeyOf(1));
  cache.Put("blob B", KeyOf(2));
  cache.Put("blob A", KeyOf(3));
  SessionKeyCache::Key key{};
  EXPECT_FALSE(cache.Take("blob C", key));
  ASSERT_TRUE(cache.Take("blob A", key));
  EXPECT_EQ(key, KeyOf(3));
  EXPECT_FALSE(cache.Take("blob A", key));
  ASSERT_TRUE(cache.Take("blob B", key));
  EXPECT_EQ(key, KeyOf(2));
}

TEST(SessionKeyCacheTest, TheOldestKeysGoWhenTheCacheIsFullOrTheyAreTooOld) {
  SessionKeyCache::Key key{};
  SessionKeyCache full(2);
  full.Put("1", KeyOf(1));
  full.Put("2", KeyOf(2));
  full.Put("1", KeyOf(1));  // put again: now the newest
  full.Put("3", KeyOf(3));
  EXPECT_FALSE(full.Take("2", key));
  EXPECT_TRUE(full.Take("1", key));
  EXPECT_TRUE(full.Take("3", key));

  // With an age limit of zero seconds a key is already too old when it is asked for, so expiry is
  // tested without waiting.
  SessionKeyCache stale(8, std::chrono::seconds(0));
  stale.Put("1", KeyOf(1));
  EXPECT_FALSE(stale.Take("1", key));

  SessionKeyCache cleared;
  cleared.Put("1", KeyOf(1));
  cleared.Clear();
  EXPECT_FALSE(cleared.Take("1", key));
}

}  // namespace
}  // namespace qvx
