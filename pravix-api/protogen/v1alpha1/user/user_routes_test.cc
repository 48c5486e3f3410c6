#include <gtest/gtest.h>
TEST(P, routes) {}
