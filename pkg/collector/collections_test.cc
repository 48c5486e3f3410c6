#include <gtest/gtest.h>
#include "pkg/collector/collector.h"
TEST(Placeholder, Builds) {}
