// The interning set under the load that BMP ingest puts on it: enough texts
// to make every shard's table grow several times, texts of every length
// class the hash reads differently, batches through InternAll, and several
// tasks interning one growing set at once (run under TSan too).
#include "rib/intern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rib/text_table.h"

namespace vizo::rib {
namespace {

using detail::TextTable;

// Distinct texts of lengths 1 to 40 and, every 997th, a long one; `tag`
// keeps them apart from every other test's texts.
std::vector<std::string> Texts(const std::string& tag, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = tag + std::to_string(i);
    if (i % 997 == 0) s.append(5000 + i, 'x');
    s.resize(std::max(s.size(), i % 41), ' ');
    out.push_back(std::move(s));
  }
  return out;
}

TEST(InternSet, StaysOneCopyPerTextThroughGrowth) {
  const size_t before = InternedCount();
  // Short texts, which the hash reads with other loads than long ones.
  std::vector<std::string> texts = {"1",
                                    "22",
                                    "333",
                                    "4444",
                                    "55555",
                                    "7777777",
                                    "88888888",
                                    "123456789012345",
                                    "1234567890123456",
                                    "12345678901234567"};
  for (auto& t : texts) t.insert(0, "g");
  const auto more = Texts("g-", 60000);  // about 3700 per shard: four doublings
  texts.insert(texts.end(), more.begin(), more.end());
  // A text larger than a whole arena block.
  texts.push_back("g-huge" + std::string(3 << 20, 'y'));

  std::vector<IStr> first;
  for (const auto& t : texts) first.push_back(Intern(t));
  EXPECT_EQ(InternedCount(), before + texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const IStr again = Intern(std::string(texts[i]));  // an equal copy, found after growth
    ASSERT_EQ(again, first[i]);
    ASSERT_EQ(again.view(), texts[i]);
    ASSERT_EQ(TextTable::ByID(TextTable::ID(again)), again);
    ASSERT_LT(TextTable::ID(again), 1u << 31);
  }
  EXPECT_EQ(InternedCount(), before + texts.size());
}

TEST(InternSet, InternAllMatchesIntern) {
  const auto known = Texts("a-known-", 20);
  for (const auto& t : known) Intern(t);
  const std::string fresh1 = "a-fresh-1", fresh2 = "a-fresh-2 with more than sixteen bytes";
  // Batches longer than the internal batch, empty texts, a new text twice in
  // one batch, known and new texts mixed.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {""},
      {known[0], "", known[1]},
      {fresh1, fresh1, known[2]},
      {known[3], fresh2, known[4], fresh2, known[5], known[6], known[7], known[8], known[9],
       known[10], fresh1, "", known[11]},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const auto& in = cases[c];
    std::vector<IStr> out(in.size());
    InternAll(in.data(), out.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out[i], Intern(in[i])) << i;
      EXPECT_EQ(out[i].view(), in[i]) << i;
    }
  }
}

TEST(InternSet, ConcurrentTasksAgreeWhileTheSetGrows) {
  constexpr int kThreads = 4;
  const auto texts = Texts("c-", 20000);
  std::vector<std::vector<IStr>> got(kThreads, std::vector<IStr>(texts.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each task walks the texts from its own start, half of them through
      // InternAll, so lookups race inserts and table growth.
      const size_t n = texts.size(), blocks = (n + 2) / 3;
      for (size_t b = 0; b < blocks; ++b) {
        const size_t i = (b + static_cast<size_t>(t) * blocks / kThreads) % blocks * 3;
        const size_t m = std::min<size_t>(3, n - i);
        if (t % 2 == 0) {
          for (size_t j = i; j < i + m; ++j) got[t][j] = Intern(texts[j]);
        } else {
          std::string_view in[3];
          for (size_t j = 0; j < m; ++j) in[j] = texts[i + j];
          InternAll(in, &got[t][i], m);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[0][i].view(), texts[i]);
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]);
  }
}

}  // namespace
}  // namespace vizo::rib
