#pragma once

// The schema file v1alpha1/user.proto beside its generated code: its
// registration and compressed descriptor.

#include <string>

#include "v1alpha1/user.pb.h"

namespace v1alpha1::user {

// The generated code registers the file when its library loads; this makes
// sure it has happened and is idempotent.
void file_v1alpha1_user_proto_init();
// The registered file.
const ::google::protobuf::FileDescriptor* File_v1alpha1_user_proto();
// The file's gzip-compressed serialized descriptor, made once.
const std::string& file_v1alpha1_user_proto_rawDescGZIP();

}  // namespace v1alpha1::user
