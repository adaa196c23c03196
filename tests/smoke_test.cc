/*
 * Runs the tool once on a small list with two numbers and checks its exit status, its complete
 * output and the size of the data file it leaves.
 */
#include <gtest/gtest.h>

#include "run_tool.h"

namespace dromel_test {
namespace {

TEST(Run, TypicalRunGivesTheDialogueAndTwoSortedRecords) {
  Scratch dir;
  dir.write("LIST.TXT", "K1 T1 First label (note)\n 14.075 7.040\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, dialogue_prefix() +
                         "Record Count -> 1\rRecord Count -> 2\r\nSorting File and Checking for Dups ...\n"
                         "\nRecords Rewritten -> 1\rRecords Rewritten -> 2\r");
  // Two records of 54 bytes each.
  EXPECT_EQ(dir.read("DROMEL.DAT").size(), 108u);
}

}  // namespace
}  // namespace dromel_test
