#pragma once

// Test helpers over validator results: the failed fields of a run, in order.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/validate/errors.h"
#include "platform/validate/validate.h"

namespace pravix::validation::testing {

using oskel::validation::ErrorPtr;
using oskel::validation::MultiError;
using oskel::validation::ValidationError;

inline const ValidationError* Record(const ErrorPtr& e) { return dynamic_cast<const ValidationError*>(e.get()); }
inline const MultiError* List(const ErrorPtr& e) { return dynamic_cast<const MultiError*>(e.get()); }

// Field names of Validate's record (one at most) or of ValidateAll's list.
inline std::vector<std::string> Fields(const ErrorPtr& e) {
  std::vector<std::string> out;
  if (!e) return out;
  if (const auto* r = Record(e)) {
    out.push_back(r->Field());
  } else if (const auto* l = List(e)) {
    for (const auto& x : l->AllErrors()) out.push_back(Record(x)->Field());
  }
  return out;
}

inline std::vector<std::string> FirstFields(const google::protobuf::Message& m) {
  auto e = oskel::validation::Validate(m);
  if (e) {
    EXPECT_NE(Record(e), nullptr) << "first-error mode returns a record";
  }
  return Fields(e);
}

inline std::vector<std::string> AllFields(const google::protobuf::Message& m) {
  auto e = oskel::validation::ValidateAll(m);
  if (e) {
    EXPECT_NE(List(e), nullptr) << "all-errors mode returns a list";
  }
  return Fields(e);
}

// The reason of the single failure of `m` in first-error mode ("" when it passes).
inline std::string Reason(const google::protobuf::Message& m) {
  auto e = oskel::validation::Validate(m);
  return e ? Record(e)->Reason() : "";
}

inline std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace pravix::validation::testing
