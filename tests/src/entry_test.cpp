/*
 * Checks only that the entry header compiles and links into the test binary.
 */
#include "src/entry.hpp"

#include <gtest/gtest.h>

TEST(Entry, Links) { SUCCEED(); }
