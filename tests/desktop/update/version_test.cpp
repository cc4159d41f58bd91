// Semantic versions: what parses, the canonical text, and the order that
// decides whether a release is newer.
#include "desktop/update/version.hpp"

#include <gtest/gtest.h>

namespace qm::desktop::update {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? *parsed : Version{};
}

TEST(VersionTest, ParsesTheSemVerGrammarOnly) {
  EXPECT_EQ(v("0.0.39").to_string(), "0.0.39");
  EXPECT_EQ(v("1.2.3-beta.1+build.7-x").to_string(), "1.2.3-beta.1+build.7-x");
  EXPECT_EQ(v("1.0.0-x-y-z.--").pre_release, (std::vector<std::string>{"x-y-z", "--"}));
  EXPECT_EQ(v("1.0.0+001").build, std::vector<std::string>{"001"});  // build numbers may have leading zeros
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615ULL);

  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                          "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a+b",
                          "18446744073709551616.0.0", "1.-2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(VersionTest, PrecedenceAsSemVerOrdersIt) {
  // Each ranks strictly below the next (the example chain of SemVer 2.0.0, then more).
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(compare_precedence(v(chain[i]), v(chain[i + 1])), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_precedence(v(chain[i + 1]), v(chain[i])), 0) << chain[i + 1] << " > " << chain[i];
    EXPECT_TRUE(is_newer(v(chain[i + 1]), v(chain[i])));
    EXPECT_FALSE(is_newer(v(chain[i]), v(chain[i + 1])));
  }
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), 0);  // build parts do not count here
}

TEST(VersionTest, BuildPartsBreakATie) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.2.0+2", "1.2.0", true},     // a version without build part ranks lowest
      {"1.2.0", "1.2.0+2", false},
      {"1.2.0+2", "1.2.0+2", false},
      {"1.2.0+10", "1.2.0+9", true},  // numerically
      {"1.2.0+b", "1.2.0+a", true},
      {"1.2.0+a", "1.2.0+1", true},   // words above numbers
      {"1.2.0+1.1", "1.2.0+1", true}, // the longer list above its prefix
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0-beta.1+9", "1.2.0", false},  // precedence decides before the build part
      {"0.0.39", "0.0.39", false},
      {"0.0.38", "0.0.39", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(v(c.candidate), v(c.running)), c.newer) << c.candidate << " vs " << c.running;
}

}  // namespace
}  // namespace qm::desktop::update
