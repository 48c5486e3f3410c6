#pragma once

// Internal interface between the engine and the rule kinds. Each rule family
// lives in a file of its own (rules_<family>.cc) and appends one Failure per
// failed check of one value, in the order the family checks them.

#include <string>
#include <utility>
#include <vector>

#include "platform/validate/errors.h"
#include "validate/validate.pb.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace oskel::validation {

struct Failure {
  std::string reason;
  ErrorPtr cause;
};
using Failures = std::vector<Failure>;

// Where one value's checks put their failures: each call adds one and tells
// whether the checks end there (they go on only when `all` asks for every
// failure).
class FailureSink {
 public:
  FailureSink(bool all, Failures& out) : all_(all), out_(out) {}
  bool operator()(std::string reason, ErrorPtr cause = nullptr) const {
    out_.push_back({std::move(reason), std::move(cause)});
    return !all_;
  }

 private:
  bool all_;
  Failures& out_;
};

// One value of a field: the field itself (index < 0) or one list element.
struct ValueRef {
  const google::protobuf::Message* msg;
  const google::protobuf::FieldDescriptor* field;
  int index;
};

// Checks one scalar value (string, bytes, number, bool, enum) against the
// rules of its kind. `all` tells whether every check must run or the first
// failure may end the run.
void CheckValue(const ValueRef& v, const validate::FieldRules& rules, bool all, Failures& out);

void CheckEnum(const ValueRef& v, const validate::EnumRules& r, bool all, Failures& out);
void CheckString(const ValueRef& v, const validate::StringRules& r, bool all, Failures& out);
void CheckBytes(const ValueRef& v, const validate::BytesRules& r, bool all, Failures& out);
void CheckNumber(const ValueRef& v, const validate::FieldRules& r, bool all, Failures& out);
void CheckBool(const ValueRef& v, const validate::BoolRules& r, bool all, Failures& out);

// List-level checks of a repeated field (item counts); elements, and their
// uniqueness, are checked by the engine.
void CheckRepeated(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
                   const validate::RepeatedRules& r, bool all, Failures& out);
// Text that is equal for equal elements i of a repeated field.
std::string UniqueKey(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int i);
// Pair-count checks of a map field.
void CheckMapCounts(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
                    const validate::MapRules& r, bool all, Failures& out);

// Value readers over reflection.
std::string ReadString(const ValueRef& v);
int64_t ReadInt(const ValueRef& v);
uint64_t ReadUint(const ValueRef& v);
double ReadDouble(const ValueRef& v);
bool ReadBool(const ValueRef& v);
int ReadEnum(const ValueRef& v);

}  // namespace oskel::validation

namespace oskel::validation {

// Well-known string formats: nullptr when the text has the format, else the
// cause that the failure record carries.
ErrorPtr CheckEmailFormat(const std::string& addr);
ErrorPtr CheckHostnameFormat(const std::string& host);
ErrorPtr CheckUuidFormat(const std::string& s);
bool IsIp(const std::string& s);
bool IsIpv4(const std::string& s);
bool IsIpv6(const std::string& s);

}  // namespace oskel::validation
