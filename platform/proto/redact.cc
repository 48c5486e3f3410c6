/*
 * Produces a log-style text of a message with chosen fields masked. The message is copied, Redact
 * rewrites the copy in place and records which message fields it emptied, and the declared-order
 * printer then shows the mask for those fields. Redaction has to finish before printing, because
 * the printer consults that record.
 */
#include "platform/proto/redact.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/proto/proto.h"

namespace oskel::proto {
namespace {

namespace pb = google::protobuf;

// Replaces non-empty values only, so the text still shows which ones were empty. Bytes fields come
// here too, as they share the string C++ type.
void MaskString(const pb::Reflection* r, pb::Message* m, const pb::FieldDescriptor* f) {
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      if (!r->GetRepeatedString(*m, f, i).empty()) r->SetRepeatedString(m, f, i, kRedacted);
    }
  } else if (!r->GetString(*m, f).empty()) {
    r->SetString(m, f, kRedacted);
  }
}

void Redact(pb::Message* m, const FieldPredicate& masked,
            std::vector<const pb::FieldDescriptor*>* masked_messages) {
  const pb::Reflection* r = m->GetReflection();
  // Fields this schema does not declare may hold anything: they are left out.
  r->MutableUnknownFields(m)->Clear();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists the populated fields once, up front, so the loop does not depend on the message it is
  // changing, and absent submessages are not created by the Mutable calls below.
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    const bool sensitive = masked(f);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      if (sensitive) MaskString(r, m, f);
      continue;
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      // Map entries are messages of key and value; a masked map keeps its
      // keys and loses its values.
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        pb::Message* entry = r->MutableRepeatedMessage(m, f, i);
        const pb::Reflection* er = entry->GetReflection();
        if (sensitive && value->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
          MaskString(er, entry, value);
        } else if (sensitive && value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          // The check matters because MutableMessage would create a value that was absent.
          if (er->HasField(*entry, value)) er->MutableMessage(entry, value)->Clear();
          // Records the entry's value field, not the map field: the printer descends into each
          // entry and asks about the value there, which leaves the key visible.
          masked_messages->push_back(value);
        } else if (value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          if (er->HasField(*entry, value)) Redact(er->MutableMessage(entry, value), masked, masked_messages);
        }
      }
    } else if (sensitive) {
      // A masked message (a wrapper such as StringValue, say) keeps only its
      // presence.
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*m, f); ++i) r->MutableRepeatedMessage(m, f, i)->Clear();
      } else {
        r->MutableMessage(m, f)->Clear();
      }
      // Clearing drops the contents but keeps the field present, so the printer still reaches it
      // and prints the mask in place of an empty body.
      masked_messages->push_back(f);
    } else if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        Redact(r->MutableRepeatedMessage(m, f, i), masked, masked_messages);
      }
    } else {
      Redact(r->MutableMessage(m, f), masked, masked_messages);
    }
  }
}

}  // namespace

std::string RedactedText(const pb::Message* message, const FieldPredicate& masked) {
  if (message == nullptr) return "<nil>";
  // New gives an empty message of the same concrete type, so the caller's message is not altered.
  std::unique_ptr<pb::Message> copy(message->New());
  copy->CopyFrom(*message);
  std::vector<const pb::FieldDescriptor*> masked_messages;
  Redact(copy.get(), masked, &masked_messages);
  TextOptions options;
  options.mask = kRedacted;
  options.hide_unknown = true;
  // Matching is by descriptor, so one recorded field is masked wherever it occurs in the text. The
  // lambda refers to a local vector, which is fine because printing ends before this function
  // returns.
  options.masked_message = [&masked_messages](const pb::FieldDescriptor* f) {
    return std::find(masked_messages.begin(), masked_messages.end(), f) != masked_messages.end();
  };
  return DeclaredOrderText(copy.get(), options);
}

}  // namespace oskel::proto
