#include <gtest/gtest.h>
TEST(WorkspaceValidate, Placeholder) {}
