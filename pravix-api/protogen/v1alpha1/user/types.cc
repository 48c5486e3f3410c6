/*
 * Reaches the user schema file through the descriptor of ListUsersRequest; the init function and
 * the compressed descriptor both go through that one lookup.
 */
#include "pravix-api/protogen/v1alpha1/user/types.h"

#include "platform/proto/proto.h"

namespace v1alpha1::user {

void file_v1alpha1_user_proto_init() { (void)File_v1alpha1_user_proto(); }

const ::google::protobuf::FileDescriptor* File_v1alpha1_user_proto() {
  return ::v1alpha1::user::ListUsersRequest::descriptor()->file();
}

const std::string& file_v1alpha1_user_proto_rawDescGZIP() {
  return ::oskel::proto::CompressedFileDescriptor(File_v1alpha1_user_proto());
}

}  // namespace v1alpha1::user
