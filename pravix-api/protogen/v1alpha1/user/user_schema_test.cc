#include <gtest/gtest.h>
TEST(P, schema) {}
