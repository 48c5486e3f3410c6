#include "platform/proto/proto.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace oskel::proto {

namespace pb = google::protobuf;

std::string EnumText(const pb::EnumDescriptor* e, int number) {
  if (e != nullptr)
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::map<int, std::string> EnumNameTable(const pb::EnumDescriptor* e) {
  std::map<int, std::string> out;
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
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::vector<int> IndexPath(const pb::EnumDescriptor* e) {
  std::vector<int> path = e->containing_type() ? IndexPath(e->containing_type()) : std::vector<int>{};
  path.push_back(e->index());
  return path;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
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
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzip: corrupt input");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

const std::string& CompressedFileDescriptor(const pb::FileDescriptor* file) {
  struct Entry {
    std::once_flag once;
    std::string bytes;
  };
  static std::mutex mu;
  static std::unordered_map<const pb::FileDescriptor*, std::unique_ptr<Entry>> entries;
  Entry* entry;
  {
    std::lock_guard lock(mu);
    auto& slot = entries[file];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] {
    // Prefer the bytes the file was registered from; fall back to a copy.
    pb::FileDescriptorProto fdp;
    if (!pb::DescriptorPool::internal_generated_database()->FindFileByName(file->name(), &fdp)) {
      file->CopyTo(&fdp);
      file->CopyJsonNameTo(&fdp);
    }
    entry->bytes = Gzip(fdp.SerializeAsString());
  });
  return entry->bytes;
}

DescriptorRef DescribeMessage(const pb::Descriptor* d) {
  return {CompressedFileDescriptor(d->file()), IndexPath(d)};
}

DescriptorRef DescribeEnum(const pb::EnumDescriptor* e) {
  return {CompressedFileDescriptor(e->file()), IndexPath(e)};
}

std::string TextForm(const pb::Message* m) {
  if (m == nullptr) return "<nil>";
  return m->ShortDebugString();
}

}  // namespace oskel::proto
