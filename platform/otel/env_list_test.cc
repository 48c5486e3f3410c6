// SplitEnvList: the key=value lists of the OTEL_* variables.

#include "platform/otel/env_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oskel::otel::SplitEnvList;

// One entry as "entry|name|key|value", value "-" when there is none.
std::vector<std::string> Split(std::string_view list, std::string_view blanks) {
  std::vector<std::string> out;
  for (const auto& e : SplitEnvList(list, blanks))
    out.push_back(std::string(e.entry) + "|" + std::string(e.name) + "|" + std::string(e.key) + "|" +
                  (e.value ? std::string(*e.value) : "-"));
  return out;
}

TEST(SplitEnvList, EntriesKeysAndValues) {
  struct Case {
    const char* list;
    std::string_view blanks;
    std::vector<std::string> want;
  } cases[] = {
      {"", " \t", {}},
      {" , ,", " \t", {}},
      {"a=1,b=2", " \t", {"a=1|a|a|1", "b=2|b|b|2"}},
      {" a = 1 ,\tb=", " \t", {"a = 1|a |a|1", "b=|b|b|"}},
      {"broken,=x", " \t", {"broken|broken|broken|-", "=x|||x"}},
      {"k=v=w", " \t", {"k=v=w|k|k|v=w"}},  // the first '=' splits
      {"\na=1\n", " \t", {"\na=1\n|\na|\na|1\n"}},
      {"\na=1\n", " \t\n\v\f\r", {"a=1|a|a|1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.list, c.blanks), c.want) << c.list;
}

}  // namespace
