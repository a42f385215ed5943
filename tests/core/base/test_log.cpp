// The log's lines: their format, whole lines from many threads at once, and the throttle that
// keeps a fast-changing value to a line a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace korvane {
namespace {

using namespace std::chrono;

const std::regex LINE_RE(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} korvane: [^\n]*)");

void use_utc() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  setenv("TZ", "UTC0", 1);
  tzset();
#endif
}

system_clock::time_point at_ms(long long ms_since_epoch) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(milliseconds(ms_since_epoch)));
}

TEST(LogFormat, StampProgramAndTextOnOneLine) {
  use_utc();
  struct Case {
    long long ms;  // since the epoch, UTC
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {1830464783123LL, "START", "2028-01-02 22:26:23.123 korvane: START\n"},
      {1830464783005LL, "STOP", "2028-01-02 22:26:23.005 korvane: STOP\n"},
      {951782400000LL, "leap day", "2000-02-29 00:00:00.000 korvane: leap day\n"},
      // A device name or an error text with line breaks stays one line.
      {1000LL, "audio error: first\nsecond\r\tthird",
       "1970-01-01 00:00:01.000 korvane: audio error: first second  third\n"},
      // UTF-8 passes as it is.
      {999LL,
       "device \xc3\x9c"
       "ber \xe2\x80\x94 1",
       "1970-01-01 00:00:00.999 korvane: device \xc3\x9c"
       "ber \xe2\x80\x94 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::format_line(at_ms(c.ms), c.text), c.line) << c.text;
  }
}

TEST(LogFormat, FixedFigures) {
  EXPECT_EQ(log::fixed(120.04, 1), "120.0");
  EXPECT_EQ(log::fixed(0.0125, 4), "0.0125");
  EXPECT_EQ(log::fixed(99.96, 1), "100.0");
  EXPECT_EQ(log::fixed(256, 0), "256");
}

// The lines written through the log's output, read back from the file it wrote.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file");
#ifdef _WIN32
    log::set_output(_fileno(file_));
#else
    log::set_output(fileno(file_));
#endif
  }
  ~LogFile() {
    log::set_output(-1);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(LogOutput, ThreadsWritingAtOnceLeaveWholeLines) {
  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  // Long lines, so that a line written in pieces would be caught between another's.
  const std::string filler(400, 'x');
  std::set<std::string> expected;
  {
    LogFile file;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < LINES; ++i) {
          log::event("thread ", std::to_string(t), " line ", std::to_string(i), " ", filler);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) {
      for (int i = 0; i < LINES; ++i) {
        expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        filler);
      }
    }
    std::istringstream in(file.text());
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(std::regex_match(line, LINE_RE)) << line.substr(0, 120);
      const std::string text = line.substr(line.find(": ") + 2);
      ASSERT_TRUE(seen.insert(text).second) << "twice: " << text.substr(0, 40);
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(LogOutput, NothingIsWrittenOnceTheLogIsOff) {
  LogFile file;
  log::line("on");
  log::set_output(-1);
  EXPECT_FALSE(log::enabled());
  log::line("off");
  log::event("off ", "too");
  const std::string text = file.text();
  EXPECT_NE(text.find("korvane: on\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("off"), std::string::npos) << text;
}

TEST(LogThrottle, AChangeIsLoggedAtMostOncePerIntervalAndTheLatestValueCatchesUp) {
  struct Offer {
    double value;
    double now;
    bool logged;
  };
  // 1 s apart at the least, changes under 0.05 ignored.
  const Offer offers[] = {
      {120.0, 10.0, true},                         // the first value
      {120.5, 10.3, false},                        // too soon
      {121.0, 10.9, false},                        // still too soon
      {121.0, 11.0, true},                         // a second on: the latest value
      {121.02, 12.5, false},                       // no change worth a line
      {121.0, 20.0, false},                        // the keep-alive of the same value
      {90.0, 20.4, true},                          // a change after a quiet second
      {60.0, 20.5, false},   {90.0, 21.5, false},  // back where the log already is
  };
  log::ChangeThrottle throttle(1.0, 0.05);
  for (const Offer& o : offers) {
    EXPECT_EQ(throttle.offer(o.value, o.now), o.logged) << o.value << " at " << o.now;
  }
  throttle.reset();
  EXPECT_TRUE(throttle.offer(90.0, 21.6)) << "a new run's first value";
}

}  // namespace
}  // namespace korvane
