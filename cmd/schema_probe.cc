// Preloaded (LD_PRELOAD) into the oskel program by its start-up test: writes
// one line for every schema file that protobuf's generated pool is handed,
// in the order it is handed them: the file's path, a tab, its imports
// separated by commas, a tab, and its services separated by commas. The lines go to the file named by SCHEMA_PROBE_OUT.
// Then the file is registered as usual.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using AddFn = void (*)(const void*, int);
constexpr char kAddSymbol[] = "_ZN6google8protobuf14DescriptorPool24InternalAddGeneratedFileEPKvi";

bool ReadVarint(const unsigned char*& p, const unsigned char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const unsigned char b = *p++;
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The name (field 1) of a ServiceDescriptorProto.
std::string ServiceName(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    uint64_t tag;
    uint64_t n = 0;
    if (!ReadVarint(p, end, &tag)) break;
    const int wire = static_cast<int>(tag & 7);
    if (wire == 0) {
      if (!ReadVarint(p, end, &n)) break;
      continue;
    }
    if (wire != 2 || !ReadVarint(p, end, &n) || n > static_cast<uint64_t>(end - p)) break;
    if ((tag >> 3) == 1) return std::string(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return "";
}

// The path (field 1) and the imports (field 3) of a FileDescriptorProto.
std::string Describe(const void* data, int size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  std::string name;
  std::string deps;
  std::string services;
  while (p < end) {
    uint64_t tag;
    if (!ReadVarint(p, end, &tag)) break;
    const int wire = static_cast<int>(tag & 7);
    const uint64_t field = tag >> 3;
    uint64_t n = 0;
    if (wire == 0) {
      if (!ReadVarint(p, end, &n)) break;
    } else if (wire == 2) {
      if (!ReadVarint(p, end, &n) || n > static_cast<uint64_t>(end - p)) break;
      const std::string value(reinterpret_cast<const char*>(p), n);
      if (field == 1) name = value;
      if (field == 3) deps += (deps.empty() ? "" : ",") + value;
      if (field == 6) services += (services.empty() ? "" : ",") + ServiceName(p, p + n);
      p += n;
    } else if (wire == 1) {
      p += 8;
    } else if (wire == 5) {
      p += 4;
    } else {
      break;
    }
  }
  return name + "\t" + deps + "\t" + services + "\n";
}

}  // namespace

extern "C" void oskel_probe_add_generated_file(const void* data, int size) __asm__(
    "_ZN6google8protobuf14DescriptorPool24InternalAddGeneratedFileEPKvi");

extern "C" void oskel_probe_add_generated_file(const void* data, int size) {
  static AddFn real = reinterpret_cast<AddFn>(dlsym(RTLD_NEXT, kAddSymbol));
  if (const char* out = std::getenv("SCHEMA_PROBE_OUT")) {
    const int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = Describe(data, size);
      if (write(fd, line.data(), line.size()) < 0) {
        // Nothing to do: the test sees the line missing.
      }
      close(fd);
    }
  }
  if (real == nullptr) std::abort();
  real(data, size);
}
