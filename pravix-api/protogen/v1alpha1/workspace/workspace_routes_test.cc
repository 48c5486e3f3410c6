#include <gtest/gtest.h>
TEST(WorkspaceRoutes, Placeholder) {}
