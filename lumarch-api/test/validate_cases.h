#pragma once

// Table runner for validator tests: each case builds a message and states
// the text of Validate and of ValidateAll.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/validate/validate.h"

namespace lumarch_test {

inline std::string Text(const oskel::validation::ErrorPtr& e) { return e ? e->Error() : std::string(); }

struct Case {
  using Maker = std::function<std::unique_ptr<google::protobuf::Message>()>;
  Case(std::string n, Maker m, std::string f, std::string a = "")
      : name(std::move(n)), make(std::move(m)), first(std::move(f)), all(std::move(a)) {}
  std::string name;
  Maker make;
  std::string first;  // Validate's text; empty: valid
  std::string all;    // ValidateAll's text; empty: same as `first`
};

inline void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    EXPECT_EQ(Text(oskel::validation::Validate(*m)), c.first);
    EXPECT_EQ(Text(oskel::validation::ValidateAll(*m)), c.all.empty() ? c.first : c.all);
  }
}

template <class M>
Case::Maker Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace lumarch_test
