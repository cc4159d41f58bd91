#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(Uuid, V4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = uuid_v4();
    std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_TRUE(seen.insert(text).second);
  }
}

TEST(Uuid, V7StrictlyIncreasingAcrossThreads) {
  // Many ids per millisecond from several threads: each thread's sequence
  // must increase, and all ids together must be distinct.
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(uuid_v7_string());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

TEST(Uuid, V7CarriesTime) {
  Uuid id = uuid_v7();
  EXPECT_EQ(id.version(), 7);
  EXPECT_EQ(id.bytes[8] >> 6, 0b10);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(static_cast<double>(id.v7_unix_millis()), static_cast<double>(now), 5000.0);
}

TEST(Uuid, ParseRejects) {
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef0123", "01234567-89ab-cdef-0123-456789abcdeg",
                          "0123456789ab-cdef-0123-456789abcdef0"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

}  // namespace
}  // namespace qm
