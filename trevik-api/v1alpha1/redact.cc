/*
 * Turns a protobuf message into one line of text with its sensitive strings masked. RedactedText
 * works on a private copy, which Redact walks recursively through reflection, so it needs no
 * knowledge of the concrete message type. At each string field the walk asks IsSensitiveField and
 * lets MaskString overwrite the value. The masking has to finish before the copy is printed, since
 * the printer itself hides nothing.
 */
#include "trevik-api/v1alpha1/redact.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <vector>

namespace trevik::api {
namespace {

namespace pb = google::protobuf;

// Replaces values in place and leaves empty ones empty, so the text still shows whether something
// was set. A repeated field keeps its length and order: "a", "", "b" becomes kRedacted, "",
// kRedacted. The field must have the C++ type string, which covers both string and bytes fields;
// the reflection calls used here abort on other types.
void MaskString(const pb::Reflection* r, pb::Message* m, const pb::FieldDescriptor* f) {
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      if (!r->GetRepeatedString(*m, f, i).empty()) r->SetRepeatedString(m, f, i, kRedacted);
    }
  } else if (!r->GetString(*m, f).empty()) {
    r->SetString(m, f, kRedacted);
  }
}

// Edits the message it is given, so callers pass a copy. It calls itself for nested messages, and
// each level clears its own unknown fields before looking at the declared ones.
void Redact(pb::Message* m) {
  const pb::Reflection* r = m->GetReflection();
  // Fields this schema does not declare may hold anything: they are left out.
  r->MutableUnknownFields(m)->Clear();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields only fields that are set, which keeps the walk from creating absent
  // submessages and ends it on messages that can contain their own type.
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    const bool sensitive = IsSensitiveField(f);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      if (sensitive) MaskString(r, m, f);
      continue;
    }
    // Numbers, booleans and enums stay as they are, whatever their name. Map fields pass this test
    // because their entries are messages.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // A map field also reports itself as repeated, so this test must come first. In the repeated
    // branch an entry's string would be judged by its own field name, "value", and a sensitive map
    // would be printed unmasked.
    if (f->is_map()) {
      // Map entries are messages of key and value; a sensitive map keeps its
      // keys and loses its values.
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        pb::Message* entry = r->MutableRepeatedMessage(m, f, i);
        if (sensitive && value->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
          MaskString(entry->GetReflection(), entry, value);
        } else if (value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          const pb::Reflection* er = entry->GetReflection();
          // MutableMessage would create an empty value in an entry that has none, so presence is
          // checked first.
          if (er->HasField(*entry, value)) Redact(er->MutableMessage(entry, value));
        }
      }
    } else if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) Redact(r->MutableRepeatedMessage(m, f, i));
    } else {
      // The field came from ListFields and is therefore set, so this returns the existing
      // submessage and does not add one.
      Redact(r->MutableMessage(m, f));
    }
  }
}

}  // namespace

// The match is exact and uses the field's short name, so it holds in whichever message declares
// the field, at any depth.
bool IsSensitiveField(const pb::FieldDescriptor* field) { return field->name() == "kube_config_string"; }

// The caller's message is left untouched, and a null pointer gives a fixed marker instead of a
// crash.
std::string RedactedText(const pb::Message* message) {
  if (message == nullptr) return "<nil>";
  // New() makes an empty object of the message's real type, which CopyFrom requires; the caller
  // owns it, hence the unique_ptr.
  std::unique_ptr<pb::Message> copy(message->New());
  copy->CopyFrom(*message);
  Redact(copy.get());
  pb::TextFormat::Printer printer;
  // Single-line mode puts spaces where line breaks would be and can leave one after the last
  // field, which the loop below trims. A message with no fields set gives an empty string.
  printer.SetSingleLineMode(true);
  // Valid UTF-8 text stays readable instead of being printed as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*copy, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace trevik::api
