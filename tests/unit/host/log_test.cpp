/*
 * Checks that a log message is collected by streaming and reaches the log when the message object
 * is destroyed, and that an indenting buffer takes over a stream for its own lifetime. The inner
 * scopes in the tests are what end those lifetimes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "plova/indent_streambuf.h"
#include "plova/log.h"

namespace {

TEST(HostLog, MessageIsOneLineEmittedOnDestruction) {
  plova::capture_log_t log(3);
  EXPECT_EQ(log.level(), 3);
  {
    plova::log_message_t line(log, 3);
    line << "prefix: " << 42 << " bytes";
    EXPECT_TRUE(log.lines().empty());
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level_, 3);
  EXPECT_EQ(log.lines()[0].text_, "prefix: 42 bytes");
  EXPECT_TRUE(log.contains("42 bytes"));
  log.set_level(1);
  EXPECT_EQ(log.level(), 1);
}

// A record dump in a record dump: fields at +2 and +4, the inner closing brace at +2.
TEST(HostLog, IndentBuffersNestAndRestore) {
  std::ostringstream os;
  std::streambuf* const original = os.rdbuf();
  os << "{outer at x:";
  {
    plova::indent_streambuf_t outer(os, 2, ' ');
    os << "\na=1\ninner=" << "{inner at y:";
    {
      // The inner buffer writes through the outer one, so the widths add up to 4. The blank line
      // stays without fill.
      plova::indent_streambuf_t inner(os, 2, ' ');
      os << "\nb=2\n\nc=3";
    }
    os << "\n}";
    os << "\nd=4";
  }
  os << "\n}";
  EXPECT_EQ(os.rdbuf(), original);
  EXPECT_EQ(os.str(),
            "{outer at x:\n  a=1\n  inner={inner at y:\n    b=2\n\n    c=3\n  }\n  d=4\n}");
}

TEST(HostLog, IndentWithOtherFillAndWidth) {
  std::ostringstream os;
  {
    plova::indent_streambuf_t indent(os, 3, '.');
    os << "x\ny\n";
    // Fill is written when a line gets its first character, not at the newline. So 'z' gets dots
    // here, while "end", written after the buffer is gone, gets none.
    os.put('z');
    os << std::string("\nw\n");
  }
  os << "end";
  EXPECT_EQ(os.str(), "x\n...y\n...z\n...w\nend");
}

}  // namespace
