#include "core/log.hpp"
#include "core/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

#define QM_LOG_MODULE_PATH "qm_core::log_test"

TEST(Log, NothingReachesAnAbsentSink) {
  ASSERT_EQ(log::sink(), nullptr);
  EXPECT_FALSE(log::enabled(log::Level::Error));
}

TEST(Log, RecordCarriesWhereItCameFrom) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  QM_INFO("system:test", "hello {}", 42);
  QM_DEBUG("system:test", "filtered out");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "system:test");
  EXPECT_EQ(records[0].module_path, "qm_core::log_test");
  EXPECT_EQ(records[0].message, "hello 42");
  EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
  EXPECT_GT(records[0].line, 0);
}

// A record of a level that is off costs no text: its arguments are not even
// evaluated, and one that is kept evaluates each exactly once.
TEST(Log, ArgumentsAreEvaluatedOnlyForARecordThatIsKept) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  int evaluated = 0;
  auto text = [&] {
    ++evaluated;
    return std::string("built");
  };
  QM_DEBUG("system:test", "{}", text());
  EXPECT_EQ(evaluated, 0);
  QM_INFO("system:test", "{}", text());
  EXPECT_EQ(evaluated, 1);
  if (evaluated > 5)
    QM_ERROR("system:test", "{}", text());
  else
    QM_WARN("system:test", "{}", text());
  EXPECT_EQ(evaluated, 2);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "built");
  EXPECT_EQ(records[1].level, log::Level::Warn);
}

// A record is one line whatever it carries: a text from another program
// cannot start a record of its own or drive the terminal.
TEST(Log, ControlCharactersInARecordAreEscaped) {
  log::ScopedCapture capture(log::LevelFilter::Info);
  QM_INFO("client:a\nb", "{}", "first\nINFO system:api: forged\r\x1b[31mred\x1b[0m \xc2\x9b" "2J\ttab \\n kept");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "client:a\\nb");
  EXPECT_EQ(records[0].message,
            "first\\nINFO system:api: forged\\r\\u{1b}[31mred\\u{1b}[0m \\u{9b}2J\\ttab \\n kept");
}

}  // namespace
}  // namespace qm
