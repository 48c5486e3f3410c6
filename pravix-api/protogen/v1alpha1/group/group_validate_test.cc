#include <gtest/gtest.h>
TEST(P, validate) {}
