/*
 * Gives access to the group schema's file descriptor, reached through one of its messages, and to
 * its compressed form; the init function just calls that accessor.
 */
#include "pravix-api/protogen/v1alpha1/group/types.h"

#include "platform/proto/proto.h"

namespace v1alpha1::group {

void file_v1alpha1_group_proto_init() { (void)File_v1alpha1_group_proto(); }

const ::google::protobuf::FileDescriptor* File_v1alpha1_group_proto() {
  return ::v1alpha1::group::ListGroupsRequest::descriptor()->file();
}

const std::string& file_v1alpha1_group_proto_rawDescGZIP() {
  return ::oskel::proto::CompressedFileDescriptor(File_v1alpha1_group_proto());
}

}  // namespace v1alpha1::group
