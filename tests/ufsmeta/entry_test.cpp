/*
 * Runs bodies that return or throw through ufs_guarded and checks the status and the log line that
 * come out, then checks how FS_SetLog changes what the program's log lets through. Both tests read
 * the log back through a LogCapture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "../runtime/logfile.h"
#include "ufsmeta/ufsmeta.h"

TEST(EntryPoints, ExceptionsBecomeFailureStatusesWithALine) {
  LogCapture log(LOG_Error);
  struct Case {
    const char* entry;
    FSLONG failure;
    // Either returns a status or throws; a value that is no std::exception, such as 7, has no text
    // to add to the line.
    std::function<FSLONG()> body;
    FSLONG expect;
    const char* line;
  } cases[] = {
      {"FS_One", 408, [] { return FSLONG{0}; }, 0, nullptr},
      {"FS_Two", 408, []() -> FSLONG { throw std::bad_alloc(); }, 408, "FS_Two failed: std::bad_alloc"},
      {"FS_Three", -1, []() -> FSLONG { throw std::runtime_error("no room"); }, -1, "FS_Three failed: no room"},
      {"FS_Four", 408, []() -> FSLONG { throw 7; }, 408, "FS_Four failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ufs_guarded(c.entry, c.failure, c.body), c.expect);
    const std::string text = log.text();
    // A null line marks the case that succeeds, where the entry's name must not be logged at all.
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      EXPECT_NE(text.find(logLevelName(LOG_Error)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find(c.entry), std::string::npos) << text;
    }
  }
}

// The library logs through the loading program's log: FS_SetLog without a
// destination sets the threshold and leaves the program's file as it was.
TEST(EntryPoints, SetLogKeepsTheProgramsDestination) {
  LogCapture log(LOG_Error);
  // Differs from the capture's LOG_Error, so the dropped line below shows that the new threshold
  // took effect.
  int32_t threshold = LOG_Print;
  ASSERT_EQ(FS_SetLog(&threshold, nullptr), 0);
  OSL_Log(LOG_Print, "after the library's FS_SetLog\n");
  OSL_Log(LOG_Error, "above the new threshold\n");
  const std::string text = log.text();
  EXPECT_NE(text.find("after the library's FS_SetLog"), std::string::npos) << text;
  EXPECT_EQ(text.find("above the new threshold"), std::string::npos) << text;
}
