/*
 * Writes text values into protobuf messages through reflection, finding the target field by a path
 * of names. Query parameters and path variables enter by separate functions, but both use the same
 * walk to reach the message that holds the last field, and both leave the parsing of text to the
 * conversion helpers. Inside, errors travel as strings, with empty meaning success; only the query
 * entry point turns them into a gRPC status. Nothing is rolled back as a whole: fields written
 * before an error stay written.
 */
#include "platform/gateway/query.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "platform/gateway/convert.h"
#include "platform/text/text.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using text::QuoteUtf8;

// Field path with JSON names replaced by schema names; the input unchanged
// when some element names no singular message field on the way.
std::vector<std::string> NormalizeFieldPath(const pb::Descriptor* d,
                                            const std::vector<std::string>& path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size(); ++i) {
    const FD* f = FindField(d, path[i]);
    // Returns the caller's path, not the partly translated `out`, so that the later walk meets the
    // same names and reports the problem in the caller's spelling.
    if (!f) return path;
    out.push_back(f->name());
    if (i + 1 == path.size()) break;
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || f->is_repeated()) return path;
    d = f->message_type();
  }
  return out;
}

// Walks `path` from `msg` to the message holding the last element.
// Returns the error text; *leaf null with no error means "no such field".
std::string Walk(pb::Message* msg, const std::vector<std::string>& path, pb::Message** holder,
                 const FD** leaf, bool* unknown) {
  *unknown = false;
  *leaf = nullptr;
  if (path.empty()) return "no field path";
  for (size_t i = 0; i < path.size(); ++i) {
    const FD* f = FindField(msg->GetDescriptor(), path[i]);
    // An unknown name is flagged, not returned as an error, because the callers differ: the query
    // side logs and skips it, the path side fails.
    if (!f) {
      *unknown = true;
      return {};
    }
    if (i + 1 == path.size()) {
      *holder = msg;
      *leaf = f;
      return {};
    }
    // Map fields count as repeated in protobuf, so they stop the walk here too; a path has no way
    // to say which element is meant.
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || f->is_repeated())
      return "invalid path: " + QuoteUtf8(path[i]) + " is not a message";
    // Creates the submessage when it is absent, so a nested field can be set in a request that
    // starts out empty.
    msg = msg->GetReflection()->MutableMessage(msg, f);
  }
  return {};
}

// Expects `values` to be the entry key followed by its value, the order in which
// PopulateQueryParameters puts them for `name[key]`.
std::string PopulateMapEntry(pb::Message* msg, const FD* fd,
                             const std::vector<std::string>& values) {
  // With brackets, two values for one key arrive as three items; without brackets, a single value
  // arrives alone. Both end here.
  if (values.size() != 2)
    return "more than one value provided for key " + QuoteUtf8(values.empty() ? "" : values[0]) +
           " in map " + QuoteUtf8(fd->full_name());
  const pb::Descriptor* entry = fd->message_type();
  const FD* kf = entry->map_key();
  const FD* vf = entry->map_value();
  Scalar key;
  // The key is parsed before an entry is added, so a bad key leaves the map untouched.
  if (auto e = ParseScalar(kf, values[0], &key); !e.empty())
    return "parsing map key " + QuoteUtf8(fd->name()) + ": " + e;
  pb::Message* m = msg->GetReflection()->AddMessage(msg, fd);
  SetScalar(m, kf, key);
  std::string e = SetFieldFromText(m, vf, values[1]);
  if (!e.empty()) {
    // Takes back the entry just added; otherwise a bad value would leave a key with a default
    // value behind.
    msg->GetReflection()->RemoveLast(msg, fd);
    return "parsing map value " + QuoteUtf8(fd->name()) + ": " + e;
  }
  return {};
}

std::string PopulateFieldValues(pb::Message* msg, const std::vector<std::string>& path,
                                const std::vector<std::string>& values) {
  if (values.empty()) return "no value provided";
  pb::Message* holder = nullptr;
  const FD* fd = nullptr;
  bool unknown = false;
  if (auto e = Walk(msg, path, &holder, &fd, &unknown); !e.empty()) return e;
  if (unknown) {
    SPDLOG_INFO("field not found in {}: {}", QuoteUtf8(msg->GetDescriptor()->full_name()),
                 QuoteUtf8(text::Join(path, ".")));
    return {};
  }
  const pb::Reflection* r = holder->GetReflection();
  // A oneof holds one member, so setting a second would silently drop the first. It is refused
  // instead.
  if (const pb::OneofDescriptor* of = fd->containing_oneof()) {
    if (r->HasOneof(*holder, of)) return "field already set for oneof " + QuoteUtf8(of->name());
  }
  // Has to come before the list case, since is_repeated is true for maps as well.
  if (fd->is_map()) return PopulateMapEntry(holder, fd, values);
  if (fd->is_repeated()) {
    // Values are appended to what the list already holds, and those before a bad one remain.
    for (const auto& v : values) {
      if (auto e = AddFieldFromText(holder, fd, v); !e.empty())
        return "parsing list " + QuoteUtf8(fd->name()) + ": " + e;
    }
    return {};
  }
  if (values.size() > 1)
    return "too many values for field " + QuoteUtf8(fd->name()) + ": " + text::Join(values, ", ");
  if (auto e = SetFieldFromText(holder, fd, values[0]); !e.empty())
    return "parsing field " + QuoteUtf8(fd->name()) + ": " + e;
  return {};
}

}  // namespace

const FD* FindField(const pb::Descriptor* d, const std::string& name) {
  if (const FD* f = d->FindFieldByName(name)) return f;
  // Reached only when no schema name fits, so a schema name wins over another field's JSON name.
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->json_name() == name) return d->field(i);
  return nullptr;
}

grpc::Status PopulateQueryParameters(pb::Message* msg, const FormValues& values,
                                     const QueryFilter& filter) {
  for (const auto& [raw_key, raw_values] : values) {
    std::string key = raw_key;
    std::vector<std::string> vals = raw_values;
    // "name[key]" addresses one map entry.
    if (size_t open = raw_key.rfind('[');
        open != std::string::npos && !raw_key.empty() && raw_key.back() == ']') {
      // For `labels[app]`, `open` is 6 and the size 11: the field is `labels` and the entry key is
      // the 11 - 6 - 2 = 3 characters from position 7, `app`. It goes in front of the values, as
      // PopulateMapEntry needs.
      key = raw_key.substr(0, open);
      vals.insert(vals.begin(), raw_key.substr(open + 1, raw_key.size() - open - 2));
    }
    // Names are translated before the filter sees them, so a filter that lists `workspace_id` also
    // covers the JSON spelling `workspaceId`.
    std::vector<std::string> path =
        NormalizeFieldPath(msg->GetDescriptor(), SplitFieldPath(key));
    if (filter.HasCommonPrefix(path)) continue;
    std::string e = PopulateFieldValues(msg, path, vals);
    if (!e.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e);
  }
  return grpc::Status::OK;
}

std::string PopulateFieldFromPath(pb::Message* msg, std::string_view path,
                                  std::string_view value) {
  std::vector<std::string> tokens = SplitFieldPath(path);
  pb::Message* holder = nullptr;
  const FD* fd = nullptr;
  bool unknown = false;
  if (auto e = Walk(msg, tokens, &holder, &fd, &unknown); !e.empty()) return e;
  if (unknown) return "no field " + QuoteUtf8(path) + " in " + msg->GetDescriptor()->full_name();
  // The path value replaces what the field held. Without this, list elements would be added to the
  // ones already there.
  holder->GetReflection()->ClearField(holder, fd);
  if (fd->is_map()) return "map fields cannot be bound from the path";
  if (fd->is_repeated()) {
    // A repeated field takes a comma-separated list.
    size_t start = 0;
    // `a,b` gives `a`, then `b` from position 2. The text after the last comma is handled before
    // the loop ends, so an empty value still yields one empty part.
    while (true) {
      size_t comma = value.find(',', start);
      std::string_view part = value.substr(start, comma == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : comma - start);
      if (auto e = AddFieldFromText(holder, fd, part); !e.empty()) return e;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  }
  // A trial parse whose result is dropped; it only swaps the parser's own error for a shorter
  // text. The setter below parses the value again.
  if (fd->cpp_type() == FD::CPPTYPE_ENUM) {
    Scalar s;
    if (!ParseScalar(fd, value, &s).empty()) return std::string(value) + " is not valid";
  }
  return SetFieldFromText(holder, fd, value);
}

}  // namespace oskel::gateway
