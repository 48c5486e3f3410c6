/*
 * Provides descriptor lookups, gzip helpers and a one-line text printer on top of protobuf
 * reflection. A descriptor request serializes the file's schema, compresses it and keeps the
 * result in a process-wide cache, then pairs a reference to it with the type's index path. The
 * text printer walks a message recursively in declaration order and leaves the formatting of
 * single values to protobuf's own printer. Zlib failures are thrown as std::runtime_error.
 */
#include "platform/proto/proto.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace oskel::proto {

namespace pb = google::protobuf;

// A null descriptor is accepted and gives the decimal number.
std::string EnumText(const pb::EnumDescriptor* e, int number) {
  if (e != nullptr)
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::map<int, std::string> EnumNameTable(const pb::EnumDescriptor* e) {
  std::map<int, std::string> out;
  // emplace does nothing when the key exists, so of several names for one number the first
  // declared stays; assigning with [] would keep the last.
  for (int i = 0; i < e->value_count(); ++i) out.emplace(e->value(i)->number(), e->value(i)->name());
  return out;
}

std::map<std::string, int> EnumValueTable(const pb::EnumDescriptor* e) {
  std::map<std::string, int> out;
  for (int i = 0; i < e->value_count(); ++i) out.emplace(e->value(i)->name(), e->value(i)->number());
  return out;
}

std::vector<int> IndexPath(const pb::Descriptor* d) {
  std::vector<int> path;
  // Walks outwards from the type and inserts each index at the front. For the first type nested in
  // the fourth message, the path is {0} and then {3, 0}.
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::vector<int> IndexPath(const pb::EnumDescriptor* e) {
  std::vector<int> path = e->containing_type() ? IndexPath(e->containing_type()) : std::vector<int>{};
  // The enum's index counts among the enums of its parent, separately from the messages there, so
  // the last element must be read as an enum index.
  path.push_back(e->index());
  return path;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 select the largest window, and adding 16 asks zlib for a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete; there is no loop to supply more space.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Released before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(zs.total_out);
  return out;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gunzip: inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated or empty input ends here too: once inflate can make no progress it returns
    // Z_BUF_ERROR, so the loop cannot spin forever.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzip: corrupt input");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Entries are found by the descriptor's address and never removed, so the returned reference stays
// valid, and the descriptor must live as long as the cache is used. The map holds pointers to
// entries so that a rehash does not move them.
const std::string& CompressedFileDescriptor(const pb::FileDescriptor* file) {
  struct Entry {
    std::once_flag once;
    std::string bytes;
  };
  static std::mutex mu;
  static std::unordered_map<const pb::FileDescriptor*, std::unique_ptr<Entry>> entries;
  Entry* entry;
  {
    // The lock covers only the lookup. Compression runs outside it, so work on one file does not
    // hold up callers asking for another.
    std::lock_guard lock(mu);
    auto& slot = entries[file];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  // If compression throws, the flag stays unset and the next caller tries again.
  std::call_once(entry->once, [&] { entry->bytes = Gzip(SerializedFileDescriptor(file)); });
  return entry->bytes;
}

std::string SerializedFileDescriptor(const pb::FileDescriptor* file) {
  // protoc embeds its bytes without the JSON names; the file as the schema
  // compiler describes it carries every field's JSON name.
  pb::FileDescriptorProto fdp;
  file->CopyTo(&fdp);
  // Has to follow CopyTo, because it adds names to field entries that must already exist in fdp.
  file->CopyJsonNameTo(&fdp);
  return fdp.SerializeAsString();
}

DescriptorRef DescribeMessage(const pb::Descriptor* d) {
  // The result refers to the cached bytes and does not own them; only the path is its own.
  return {CompressedFileDescriptor(d->file()), IndexPath(d)};
}

DescriptorRef DescribeEnum(const pb::EnumDescriptor* e) {
  return {CompressedFileDescriptor(e->file()), IndexPath(e)};
}

namespace {

// Orders the entries of a map field by key.
bool KeyLess(const pb::Message& a, const pb::Message& b) {
  const pb::FieldDescriptor* key = a.GetDescriptor()->map_key();
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  switch (key->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return ra->GetInt32(a, key) < rb->GetInt32(b, key);
    case pb::FieldDescriptor::CPPTYPE_INT64: return ra->GetInt64(a, key) < rb->GetInt64(b, key);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return ra->GetUInt32(a, key) < rb->GetUInt32(b, key);
    case pb::FieldDescriptor::CPPTYPE_UINT64: return ra->GetUInt64(a, key) < rb->GetUInt64(b, key);
    case pb::FieldDescriptor::CPPTYPE_BOOL: return ra->GetBool(a, key) < rb->GetBool(b, key);
    case pb::FieldDescriptor::CPPTYPE_STRING: return ra->GetString(a, key) < rb->GetString(b, key);
    default: return false;
  }
}

void PrintDeclared(const pb::Message& m, const pb::TextFormat::Printer& printer,
                   const TextOptions& options, std::string* out) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int count = f->is_repeated() ? r->FieldSize(m, f) : (r->HasField(m, f) ? 1 : 0);
    if (count == 0) continue;
    // Sorts indexes rather than entries, since the message is const. For fields other than maps
    // the order stays 0, 1, 2 and so on.
    std::vector<int> order(count);
    for (int k = 0; k < count; ++k) order[k] = k;
    if (f->is_map()) {
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return KeyLess(r->GetRepeatedMessage(m, f, a), r->GetRepeatedMessage(m, f, b));
      });
    }
    for (int k : order) {
      // Protobuf's printer expects -1 for a singular field.
      const int index = f->is_repeated() ? k : -1;
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string value;
        printer.PrintFieldValueToString(m, f, index, &value);
        *out += f->name() + ": " + value + " ";
        continue;
      }
      *out += f->name() + " { ";
      // Asked before descending, so the contents of a masked message are not visited at all.
      if (options.masked_message && options.masked_message(f)) {
        *out += std::string("value: \"") + options.mask + "\" ";
      } else {
        PrintDeclared(index < 0 ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index), printer,
                      options, out);
      }
      *out += "} ";
    }
  }
  // Runs at each nesting level, so a nested message's undeclared fields appear inside its own
  // braces.
  if (!options.hide_unknown && !r->GetUnknownFields(m).empty()) {
    std::string unknown;
    printer.PrintUnknownFieldsToString(r->GetUnknownFields(m), &unknown);
    *out += unknown;
  }
}

}  // namespace

std::string DeclaredOrderText(const pb::Message* m, const TextOptions& options) {
  if (m == nullptr) return "<nil>";
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  // Each item is written with a trailing space, and the last one is trimmed afterwards: a set
  // group and an empty count give group: "c" count { }.
  PrintDeclared(*m, printer, options, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string TextForm(const pb::Message* m) { return DeclaredOrderText(m, {}); }

}  // namespace oskel::proto
