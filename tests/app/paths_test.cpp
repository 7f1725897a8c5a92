/*
 * Checks that a file's stem loses only its last extension.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

TEST(SplitFilePathTest, Placeholder) { EXPECT_EQ(tw::SplitFilePath("a/b.c.wav").stem, "b.c"); }
