/*
 * Checks the process environment wrapper against the real environment: an empty value counts as
 * set, not absent, and getenv sees what set wrote.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

using veltrane::platform::process_environment;

namespace {

TEST(Environment, SetGetUnsetTheProcessEnvironment) {
  auto& env = process_environment();
  const std::string name = "VELTRANE_ENVIRONMENT_TEST_VAR";
  EXPECT_EQ(env.get(name), std::nullopt);
  ASSERT_TRUE(env.set(name, ""));
  EXPECT_EQ(env.get(name), "");
  ASSERT_TRUE(env.set(name, "a b=c"));
  EXPECT_EQ(env.get(name), "a b=c");
  EXPECT_STREQ(std::getenv(name.c_str()), "a b=c");  // child processes inherit it
  ASSERT_TRUE(env.unset(name));
  EXPECT_EQ(env.get(name), std::nullopt);
  // Unsetting a name that is already gone still reports success.
  EXPECT_TRUE(env.unset(name));
  // Names that are empty or hold '=' are refused.
  EXPECT_FALSE(env.set("", "x"));
  EXPECT_FALSE(env.set("A=B", "x"));
}

}  // namespace
