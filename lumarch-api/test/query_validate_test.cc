// The feature-gate, span-metric, service-graph and log messages carry no
// rule that can fail: their validators only descend into held messages. Each
// message is filled through reflection with odd values at every depth
// (undefined enum numbers, negative numbers, NaN, empty and long texts, list
// items and map entries) and must pass in both modes.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "feature_gate/v1alpha1/feature_gate.pb.h"
#include "graph/v1alpha1/graph.pb.h"
#include "log/v1alpha1/log.pb.h"
#include "lumarch-api/test/validate_cases.h"
#include "platform/validate/validate.h"
#include "span_metric/v1alpha1/span_metric.pb.h"

namespace {

namespace pb = google::protobuf;
namespace val = oskel::validation;
using lumarch_test::Text;

// Sets every field of `m` (the first oneof member, or `member` of each
// oneof) to an odd value; message fields are filled down to `depth`.
void Fill(pb::Message* m, int depth, int member) {
  // The descriptor lists the fields and the reflection object sets them by descriptor, so one
  // function can fill each generated type without naming a field.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // A proto3 optional field sits in a synthetic one-member oneof. real_containing_oneof returns
    // null for that, so optional fields are set like plain ones.
    const auto* o = f->real_containing_oneof();
    // Setting a second member would clear the first, so one is chosen. The modulo wraps short
    // oneofs: with two members, member 2 picks index 0 again.
    if (o && o->field(member % o->field_count()) != f) continue;
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      using F = pb::FieldDescriptor;
      switch (f->cpp_type()) {
        case F::CPPTYPE_MESSAGE: {
          // This break leaves only the switch. At depth 0 the message field stays unset, which
          // ends the recursion for types that contain themselves.
          if (depth == 0) break;
          pb::Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          // A map entry is itself a message, so it costs no depth; otherwise its value would be
          // cut off one level early. Adding k makes the two items of a list start from
          // neighbouring oneof members.
          Fill(sub, f->is_map() ? depth : depth - 1, member + k);
          break;
        }
        case F::CPPTYPE_STRING: {
          // A singular field runs only k = 0 and gets the empty text. The second list item gets
          // 302 characters ending in a line break.
          std::string s = k == 0 ? std::string() : std::string(300, 'X') + "_\n";
          if (f->containing_type()->options().map_entry()) s = "key" + std::to_string(k);
          f->is_repeated() ? r->AddString(m, f, s) : r->SetString(m, f, s);
          break;
        }
        case F::CPPTYPE_ENUM:
          // Proto3 enums are open, so reflection stores -1 and 99 as they are, with or without a
          // declared name.
          f->is_repeated() ? r->AddEnumValue(m, f, k == 0 ? -1 : 99) : r->SetEnumValue(m, f, 99);
          break;
        case F::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, -7) : r->SetInt32(m, f, -7);
          break;
        case F::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(m, f, -1) : r->SetInt64(m, f, std::numeric_limits<int64_t>::min());
          break;
        case F::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(m, f, -1.5f) : r->SetFloat(m, f, std::nanf(""));
          break;
        case F::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(m, f, -2.5) : r->SetDouble(m, f, -std::numeric_limits<double>::infinity());
          break;
        case F::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        // Unsigned fields have no case here and keep their default of zero.
        default:
          break;
      }
      if (!f->is_repeated()) break;
    }
  }
}

TEST(QueryValidation, EveryMessagePassesWhateverItHolds) {
  int checked = 0;
  for (const char* path : {"feature_gate/v1alpha1/feature_gate.proto", "span_metric/v1alpha1/span_metric.proto",
                           "graph/v1alpha1/graph.proto", "log/v1alpha1/log.proto"}) {
    const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* d = file->message_type(i);
      // The generated factory yields the compiled class, not a dynamic message, so the validators
      // see the same type that real callers pass.
      const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(proto, nullptr);
      // Three rounds let each member of a oneof with up to three members be the chosen one at the
      // top level.
      for (int member = 0; member < 3; ++member) {
        SCOPED_TRACE(d->full_name() + " member " + std::to_string(member));
        std::unique_ptr<pb::Message> m(proto->New());
        // The untouched message is checked before Fill, which covers the state where every part is
        // absent.
        EXPECT_EQ(Text(val::Validate(*m)), "");
        Fill(m.get(), 4, member);
        EXPECT_EQ(Text(val::Validate(*m)), "");
        EXPECT_EQ(Text(val::ValidateAll(*m)), "");
        ++checked;
      }
    }
  }
  // Three rounds for each of the 3 + 9 + 9 + 19 = 40 top-level messages make 120 checks. A message
  // added to or dropped from a schema file changes the sum.
  EXPECT_EQ(checked, 3 * (3 + 9 + 9 + 19));
}

TEST(QueryValidation, ChoicesAndAbsentParts) {
  namespace lv1 = lumarch::io::api::log::v1alpha1;
  namespace fv1 = lumarch::io::api::feature_gate::v1alpha1;
  namespace gv1 = lumarch::io::api::graph::v1alpha1;
  lv1::QueryLogContextRequest none;
  EXPECT_EQ(none.filters_case(), lv1::QueryLogContextRequest::FILTERS_NOT_SET);
  EXPECT_EQ(val::ValidateAll(none), nullptr);
  lv1::QueryLogResponse empty;
  EXPECT_EQ(val::ValidateAll(empty), nullptr);  // success, not a list of none
  gv1::Graph g;
  // The added node is left at its defaults, so validation has to enter the list item and cope with
  // its absent metadata.
  g.add_nodes();
  EXPECT_FALSE(g.nodes(0).has_metadata());
  EXPECT_EQ(val::ValidateAll(g), nullptr);
  fv1::FeatureGateID id;
  id.set_id(static_cast<fv1::FeatureGateIDEnum>(7));
  EXPECT_EQ(val::Validate(id), nullptr);
  // The cast gives the null a message pointer type. A null message must give the same null result
  // as a valid one.
  EXPECT_EQ(val::ValidateAll(static_cast<const pb::Message*>(nullptr)), nullptr);
}

}  // namespace
