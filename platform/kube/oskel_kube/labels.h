#pragma once
// Label selectors: "a=b", "a==b", "a!=b", "a", "!a", "a in (x,y)", "a notin (x,y)", joined by commas.

#include <string>
#include <vector>

#include "platform/kube/oskel_kube/errors.h"
#include "platform/kube/oskel_kube/meta.h"

namespace oskel::kube {

class Selector {
 public:
  // Matches every object; Empty() is true.
  static Selector Everything() { return Selector(); }
  static Error Parse(const std::string& text, Selector* out);
  bool Empty() const { return reqs_.empty(); }
  bool Matches(const Labels& labels) const;
  std::string String() const { return text_; }

 private:
  enum class Op { Equals, NotEquals, Exists, NotExists, In, NotIn };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };
  std::vector<Requirement> reqs_;
  std::string text_;
};

}  // namespace oskel::kube
