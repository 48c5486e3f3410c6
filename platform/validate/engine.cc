/*
 * Walks a protobuf message by reflection and tests it against the rules in its descriptor options,
 * going down into embedded messages. Run takes a MessagePlan from a process-wide cache keyed by
 * descriptor and hands its fields to a Run_, which gathers the failures. Plain fields go first,
 * then oneofs, then optional fields, and this order decides which failure a first-error run
 * returns. The checking and recording methods of Run_ return true when the run must stop, so a
 * caller leaves at once on true. Run and Run_::Embedded call each other, one level per nested
 * message.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "platform/validate/format.h"
#include "platform/validate/names.h"
#include "platform/validate/rules.h"
#include "platform/validate/validate.h"

namespace oskel::validation {
namespace {

namespace pb = google::protobuf;

// Reason of the outer record when a nested message fails; the nested error itself travels as the
// cause.
constexpr const char* kEmbedded = "embedded message failed validation";
constexpr const char* kRequired = "value is required";

// rules is filled only when has_rules is true and otherwise stays a default FieldRules, so test
// has_rules before reading it.
struct FieldPlan {
  const pb::FieldDescriptor* field;
  std::string name;  // code name used in errors
  bool has_rules;
  validate::FieldRules rules;
};

struct OneofPlan {
  const pb::OneofDescriptor* oneof;
  std::string name;
  bool required;
};

// Not changed after BuildPlan, so threads can read one plan without a lock. The lists differ in
// when Run checks them: fields unconditionally, members only when they are the set case of their
// oneof, optionals only when present.
struct MessagePlan {
  std::string name;
  bool disabled = false;
  std::vector<FieldPlan> fields;     // outside any oneof, declaration order
  std::vector<OneofPlan> oneofs;     // real oneofs, declaration order
  std::vector<FieldPlan> members;    // members of real oneofs
  std::vector<FieldPlan> optionals;  // proto3 optional fields
};

FieldPlan MakeFieldPlan(const pb::FieldDescriptor* f) {
  FieldPlan p{f, FieldCodeName(f), f->options().HasExtension(validate::rules), {}};
  if (p.has_rules) p.rules = f->options().GetExtension(validate::rules);
  return p;
}

std::shared_ptr<const MessagePlan> BuildPlan(const pb::Descriptor* d) {
  auto plan = std::make_shared<MessagePlan>();
  plan->name = MessageCodeName(d);
  const auto& mopts = d->options();
  // Either option turns the message off, but only with the value true; an option explicitly set to
  // false leaves the checks on.
  plan->disabled = (mopts.HasExtension(validate::disabled) && mopts.GetExtension(validate::disabled)) ||
                   (mopts.HasExtension(validate::ignored) && mopts.GetExtension(validate::ignored));
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // A proto3 optional field sits in a synthetic oneof of its own, so a non-null result does not
    // yet mean a real oneof; the optional keyword tells the two apart.
    const auto* o = f->containing_oneof();
    if (o == nullptr) {
      plan->fields.push_back(MakeFieldPlan(f));
    } else if (f->has_optional_keyword()) {
      plan->optionals.push_back(MakeFieldPlan(f));
    } else {
      plan->members.push_back(MakeFieldPlan(f));
    }
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const auto* o = d->oneof_decl(i);
    // Synthetic oneofs stand for proto3 optional fields, which Run visits through optionals
    // instead.
    if (o->is_synthetic()) continue;
    bool req = o->options().HasExtension(validate::required) && o->options().GetExtension(validate::required);
    plan->oneofs.push_back({o, OneofCodeName(o), req});
  }
  return plan;
}

// The returned reference stays valid when later inserts rehash the map, because the map holds
// pointers and no entry is ever erased.
const MessagePlan& PlanFor(const pb::Descriptor* d) {
  static std::shared_mutex mu;
  static std::unordered_map<const pb::Descriptor*, std::shared_ptr<const MessagePlan>> plans;
  {
    std::shared_lock lock(mu);
    auto it = plans.find(d);
    if (it != plans.end()) return *it->second;
  }
  // Built with no lock held, so two threads may build the same plan. emplace then keeps the first
  // one and drops the second, and both callers get the same object.
  auto plan = BuildPlan(d);
  std::unique_lock lock(mu);
  auto [it, inserted] = plans.emplace(d, std::move(plan));
  return *it->second;
}

// Collects the records of one run; reports when first-error mode must stop.
class Run_ {
 public:
  // Keeps a reference to plan, which must outlive the run; cached plans do.
  Run_(const MessagePlan& plan, bool all) : plan_(plan), all_(all) {}

  // True tells the caller to stop: after any record in first-error mode, never in all-errors mode.
  bool Add(const std::string& field, Failure f, bool key = false) {
    errors_.push_back(std::make_shared<ValidationError>(plan_.name, field, std::move(f.reason),
                                                        std::move(f.cause), key));
    return !all_;
  }
  // Moves the texts and causes out of fs, so fs is spent afterwards. First-error mode records the
  // first failure and drops the rest.
  bool AddAll(const std::string& field, Failures& fs, bool key = false) {
    for (auto& f : fs)
      if (Add(field, std::move(f), key)) return true;
    return false;
  }

  // However many checks fail inside sub, the parent gets one record; in an all-errors run its
  // cause is a MultiError listing them.
  bool Embedded(const std::string& field, const pb::Message& sub) {
    ErrorPtr err = ::oskel::validation::Run(&sub, all_);
    if (!err) return false;
    return Add(field, {kEmbedded, err});
  }

  bool CheckField(const pb::Message& m, const FieldPlan& fp) {
    const auto* f = fp.field;
    const auto* refl = m.GetReflection();
    const validate::FieldRules& rules = fp.rules;
    // Must come before the repeated test: reflection also reports a map as a repeated field, so
    // its entries would be treated as plain list elements.
    if (f->is_map()) return CheckMap(m, fp);
    if (f->is_repeated()) {
      int n = refl->FieldSize(m, f);
      if (fp.has_rules && rules.has_repeated()) {
        const auto& rr = rules.repeated();
        // Leaves before CheckRepeated, so the list rules are not applied to an empty list.
        if (rr.ignore_empty() && n == 0) return false;
        Failures fs;
        CheckRepeated(m, f, rr, all_, fs);
        if (AddAll(fp.name, fs)) return true;
      }
      // Points into the plan. Null means the elements have no item rules, yet message elements are
      // still validated by the rules of their own type.
      const validate::FieldRules* items =
          fp.has_rules && rules.has_repeated() && rules.repeated().has_items() ? &rules.repeated().items() : nullptr;
      const bool unique = fp.has_rules && rules.has_repeated() && rules.repeated().unique();
      std::set<std::string> seen;
      for (int i = 0; i < n; ++i) {
        std::string name = fp.name + "[" + std::to_string(i) + "]";
        // Every later duplicate is reported at its own index.
        if (unique && !seen.insert(UniqueKey(m, f, i)).second &&
            Add(name, {"repeated value must contain unique items", nullptr}))
          return true;
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          if (items && items->has_message() && items->message().skip()) continue;
          if (Embedded(name, refl->GetRepeatedMessage(m, f, i))) return true;
        } else if (items) {
          Failures fs;
          CheckValue({&m, f, i}, *items, all_, fs);
          if (AddAll(name, fs)) return true;
        }
      }
      return false;
    }
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      bool present = refl->HasField(m, f);
      if (fp.has_rules && rules.has_message()) {
        // Tested before skip, so a missing required message is reported even when its content is
        // not to be checked.
        if (rules.message().required() && !present && Add(fp.name, {kRequired, nullptr})) return true;
        if (rules.message().skip()) return false;
      }
      // An absent message is not entered; its default content could otherwise fail rules that
      // apply only once it is set.
      if (present) return Embedded(fp.name, refl->GetMessage(m, f));
      return false;
    }
    if (!fp.has_rules) return false;
    Failures fs;
    // Index -1 stands for a single value, where list elements pass their own index. The call is
    // made even when the field holds its default value.
    CheckValue({&m, f, -1}, rules, all_, fs);
    return AddAll(fp.name, fs);
  }

  bool CheckMap(const pb::Message& m, const FieldPlan& fp) {
    const auto* f = fp.field;
    const auto* refl = m.GetReflection();
    const auto* entry = f->message_type();
    const auto* kf = entry->map_key();
    const auto* vf = entry->map_value();
    const validate::MapRules* mr = fp.has_rules && fp.rules.has_map() ? &fp.rules.map() : nullptr;
    bool value_msgs = vf->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    // Message values bring rules of their own, so only a map of non-message values can be left
    // here for want of map rules.
    if (!mr && !value_msgs) return false;
    int n = refl->FieldSize(m, f);
    if (mr) {
      if (mr->ignore_empty() && n == 0) return false;
      Failures fs;
      CheckMapCounts(m, f, *mr, all_, fs);
      if (AddAll(fp.name, fs)) return true;
    }
    // Entries in key order, so reports are stable.
    std::vector<const pb::Message*> entries;
    // Reflection presents a map as a list of entry messages. The pointers refer into m, which must
    // not change during the run.
    for (int i = 0; i < n; ++i) entries.push_back(&refl->GetRepeatedMessage(m, f, i));
    auto key_text = [&](const pb::Message& e) {
      const auto* r = e.GetReflection();
      // Each branch yields a std::string so that the lambda has one return type. Protobuf allows
      // only integer, bool and string keys, so the default is not reached.
      switch (kf->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: return r->GetString(e, kf);
        case pb::FieldDescriptor::CPPTYPE_BOOL: return std::string(r->GetBool(e, kf) ? "true" : "false");
        case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(e, kf));
        case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(e, kf));
        case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(e, kf));
        case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(e, kf));
        default: return std::string();
      }
    };
    // Compares the typed keys rather than their text: integer keys 2 and 10 stay in that order,
    // while as text "10" would come before "2".
    std::stable_sort(entries.begin(), entries.end(), [&](const pb::Message* a, const pb::Message* b) {
      const auto* r = a->GetReflection();
      switch (kf->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: return r->GetString(*a, kf) < r->GetString(*b, kf);
        case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(*a, kf) < r->GetBool(*b, kf);
        case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(*a, kf) < r->GetInt32(*b, kf);
        case pb::FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(*a, kf) < r->GetInt64(*b, kf);
        case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(*a, kf) < r->GetUInt32(*b, kf);
        case pb::FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(*a, kf) < r->GetUInt64(*b, kf);
        default: return false;
      }
    });
    for (const auto* e : entries) {
      std::string name = fp.name + "[" + key_text(*e) + "]";
      if (mr && mr->has_keys()) {
        Failures fs;
        CheckValue({e, kf, -1}, mr->keys(), all_, fs);
        // The true marks the records as key failures, which makes their text start with "invalid
        // key for".
        if (AddAll(name, fs, true)) return true;
      }
      if (value_msgs) {
        // Placed after the key check, so keys are checked even when their message values are
        // skipped.
        if (mr && mr->has_values() && mr->values().has_message() && mr->values().message().skip()) continue;
        if (Embedded(name, e->GetReflection()->GetMessage(*e, vf))) return true;
      } else if (mr && mr->has_values()) {
        Failures fs;
        CheckValue({e, vf, -1}, mr->values(), all_, fs);
        if (AddAll(name, fs)) return true;
      }
    }
    return false;
  }

  // Moves errors_ out in all-errors mode, so call it once, as the last step of a run. A single
  // failure is still wrapped in a MultiError there.
  ErrorPtr Result() {
    if (errors_.empty()) return nullptr;
    if (!all_) return errors_.front();
    return std::make_shared<MultiError>(plan_.name, std::move(errors_));
  }

  bool all() const { return all_; }

 private:
  const MessagePlan& plan_;
  bool all_;
  std::vector<ErrorPtr> errors_;
};

}  // namespace

ErrorPtr Run(const pb::Message* m, bool all) {
  // A null result means "no failure", so a null message counts as valid.
  if (m == nullptr) return nullptr;
  const MessagePlan& plan = PlanFor(m->GetDescriptor());
  // Embedded comes through here too, so a disabled type is passed over wherever it is nested, with
  // everything below it.
  if (plan.disabled) return nullptr;
  Run_ run(plan, all);
  const auto* refl = m->GetReflection();
  for (const auto& fp : plan.fields)
    if (run.CheckField(*m, fp)) return run.Result();
  for (const auto& op : plan.oneofs) {
    const auto* set = refl->GetOneofFieldDescriptor(*m, op.oneof);
    if (set == nullptr) {
      if (op.required && run.Add(op.name, {kRequired, nullptr})) return run.Result();
      continue;
    }
    // members mixes the fields of all real oneofs; comparing descriptor pointers picks the one
    // that is set.
    for (const auto& fp : plan.members)
      if (fp.field == set && run.CheckField(*m, fp)) return run.Result();
  }
  // An unset optional field is passed over along with its rules, unlike a plain scalar, which is
  // checked at its default value.
  for (const auto& fp : plan.optionals)
    if (refl->HasField(*m, fp.field) && run.CheckField(*m, fp)) return run.Result();
  return run.Result();
}

ErrorPtr Validate(const pb::Message* m) { return Run(m, false); }
ErrorPtr ValidateAll(const pb::Message* m) { return Run(m, true); }

}  // namespace oskel::validation
