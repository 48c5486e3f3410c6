/*
 * Builds the enum lookup tables from the descriptors in the generated protobuf code and gives
 * access to the two schema files' descriptors. Because the tables are derived, a value added to
 * the schema appears in both directions without an edit here.
 */
#include "api/oskel/v1alpha1/types.h"

#include "platform/proto/proto.h"

namespace oskel::io::api::oskel::v1alpha1 {

namespace op = ::oskel::proto;

// These tables are filled during static initialization, so initializers of globals in other source
// files must not rely on them being ready.
const std::map<int, std::string> NodeArch_name = op::EnumNameTable(NodeArch_descriptor());
const std::map<std::string, int> NodeArch_value = op::EnumValueTable(NodeArch_descriptor());
const std::map<int, std::string> NodeOS_name = op::EnumNameTable(NodeOS_descriptor());
const std::map<std::string, int> NodeOS_value = op::EnumValueTable(NodeOS_descriptor());
const std::map<int, std::string> NodeContainerRuntime_name = op::EnumNameTable(NodeContainerRuntime_descriptor());
const std::map<std::string, int> NodeContainerRuntime_value = op::EnumValueTable(NodeContainerRuntime_descriptor());
const std::map<int, std::string> ClusterFeature_name = op::EnumNameTable(ClusterFeature_descriptor());
const std::map<std::string, int> ClusterFeature_value = op::EnumValueTable(ClusterFeature_descriptor());
const std::map<int, std::string> ClusterProvider_name = op::EnumNameTable(ClusterProvider_descriptor());
const std::map<std::string, int> ClusterProvider_value = op::EnumValueTable(ClusterProvider_descriptor());
// The descriptor functions keep the schema's lower-case spelling, since the aliases in the header
// rename types and not functions.
const std::map<int, std::string> DisplayType_name = op::EnumNameTable(displayType_descriptor());
const std::map<std::string, int> DisplayType_value = op::EnumValueTable(displayType_descriptor());
const std::map<int, std::string> ProductID_name = op::EnumNameTable(productID_descriptor());
const std::map<std::string, int> ProductID_value = op::EnumValueTable(productID_descriptor());
const std::map<int, std::string> ProductFeature_name = op::EnumNameTable(productFeature_descriptor());
const std::map<std::string, int> ProductFeature_value = op::EnumValueTable(productFeature_descriptor());

// Asking for one message's descriptor is enough to bring in its whole file; product stands for the
// type file and empty for the service file.
void file_oskel_v1alpha1_oskel_type_proto_init() { (void)product::descriptor(); }
void file_oskel_v1alpha1_oskel_proto_init() { (void)empty::descriptor(); }

// The message serves only as a way to reach its file, and the whole file is what gets compressed.
const std::string& file_oskel_v1alpha1_oskel_type_proto_rawDescGZIP() {
  return op::CompressedFileDescriptor(product::descriptor()->file());
}
const std::string& file_oskel_v1alpha1_oskel_proto_rawDescGZIP() {
  return op::CompressedFileDescriptor(empty::descriptor()->file());
}

}  // namespace oskel::io::api::oskel::v1alpha1
