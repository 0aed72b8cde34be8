/*
 * Checks how failures are reported: an exception with a code and a text, a check macro that throws
 * with its location and condition, and a builder that gathers text by streaming before it throws.
 * The growing memory stream buffer is tested here too. In the tests that catch, FAIL() follows the
 * throwing statement, so a missing throw cannot pass unnoticed.
 */
#include <gtest/gtest.h>

#include <string>

#include "plova/exception.h"
#include "zent/exception_builder.h"
#include "zent/membuf.h"

namespace {

struct probe_t {
  // Elem is used by no parameter; it is there to show up in the function name that the check
  // records.
  template <typename Elem>
  static void check(unsigned a, unsigned b) {
    // The location is passed in, so the expected values do not depend on where this line stands.
    PLOVA_CHECK_AT("dir/name", 433, a > 0 && a <= b);
  }
};

TEST(HostErrors, ExceptionKeepsCodeAndText) {
  const plova::exception with_text(92, "failed to read: x");
  EXPECT_EQ(with_text.code(), 92);
  EXPECT_EQ(with_text.text(), "failed to read: x");
  EXPECT_STREQ(with_text.what(), "failed to read: x");

  const plova::exception bare(28);
  EXPECT_EQ(bare.code(), 28);
  EXPECT_TRUE(bare.text().empty());
  EXPECT_NE(std::string(bare.what()).find("28"), std::string::npos);
}

TEST(HostErrors, CheckCarriesLocationFunctionAndConditionAsWritten) {
  try {
    probe_t::check<unsigned char>(0, 4);
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), plova::result_check_failed);
    EXPECT_EQ(e.source(), "dir/name");
    EXPECT_EQ(e.line(), 433);
    EXPECT_EQ(e.condition(), "a > 0 && a <= b");
    // The whole string is compared, so renaming the probe or changing its parameters or namespace
    // changes the expected text.
    EXPECT_EQ(e.function(),
              "static void {anonymous}::probe_t::check(unsigned int, unsigned int) "
              "[with Elem = unsigned char]");
    const std::string text = e.text();
    for (const char* part : {"dir/name", "433", "a > 0 && a <= b", "probe_t::check"})
      EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_NO_THROW(probe_t::check<unsigned char>(1, 4));
}

TEST(HostErrors, CheckWithoutLocationNamesThisFile) {
  try {
    PLOVA_CHECK(1 + 1 == 3);
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_NE(e.source().find("errors_test.cpp"), std::string::npos);
    EXPECT_EQ(e.condition(), "1 + 1 == 3");
  }
}

TEST(HostErrors, ExceptionBuilderThrowsWhatWasWritten) {
  zent::exception_builder_t<plova::exception> builder(92);
  builder << "failed to open: " << -5 << ' ' << 1.5;
  EXPECT_EQ(builder.code(), 92);
  try {
    builder.raise();
    FAIL();
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    EXPECT_EQ(e.text(), "failed to open: -5 1.5");
  }
}

TEST(HostErrors, MembufGrowsAndKeepsEveryByte) {
  zent::membuf_t buf;
  std::ostream os(&buf);
  std::string expected;
  // Many short writes add up to 23890 bytes (18890 digits and 5000 commas), then a single write of
  // 100000 bytes follows, so growth is tested both in small steps and in one jump.
  for (int i = 0; i < 5000; ++i) {
    os << i << ',';
    expected += std::to_string(i) + ',';
  }
  const std::string big(100000, 'z');
  os << big;
  expected += big;
  EXPECT_EQ(buf.str(), expected);
  EXPECT_EQ(buf.size(), expected.size());
  buf.clear();
  os << "again";
  EXPECT_EQ(buf.view(), "again");
}

}  // namespace
