#pragma once

// The C++ face of the Oskel API messages: the type names callers use (the
// schema spells some in lower case), enum name tables, and enum text.

#include <map>
#include <string>

#include "oskel/v1alpha1/oskel.pb.h"
#include "oskel/v1alpha1/oskel_type.pb.h"

namespace oskel::io::api::oskel::v1alpha1 {

using Product = product;
using SummaryInstance = summaryInstance;
using Empty = empty;
using Icps = icps;
using Polices = polices;
using Name = name;
using DisplayType = displayType;
using ProductID = productID;
using ProductFeature = productFeature;

// Number -> value name and value name -> number, exactly the declared values.
extern const std::map<int, std::string> NodeArch_name;
extern const std::map<std::string, int> NodeArch_value;
extern const std::map<int, std::string> NodeOS_name;
extern const std::map<std::string, int> NodeOS_value;
extern const std::map<int, std::string> NodeContainerRuntime_name;
extern const std::map<std::string, int> NodeContainerRuntime_value;
extern const std::map<int, std::string> ClusterFeature_name;
extern const std::map<std::string, int> ClusterFeature_value;
extern const std::map<int, std::string> ClusterProvider_name;
extern const std::map<std::string, int> ClusterProvider_value;
extern const std::map<int, std::string> DisplayType_name;
extern const std::map<std::string, int> DisplayType_value;
extern const std::map<int, std::string> ProductID_name;
extern const std::map<std::string, int> ProductID_value;
extern const std::map<int, std::string> ProductFeature_name;
extern const std::map<std::string, int> ProductFeature_value;

}  // namespace oskel::io::api::oskel::v1alpha1

namespace oskel::io::api::oskel::v1alpha1 {

// Registration is done by the generated code at load time; these make sure
// it has happened and are idempotent.
void file_oskel_v1alpha1_oskel_type_proto_init();
void file_oskel_v1alpha1_oskel_proto_init();

// The files' gzip-compressed serialized descriptors, made once.
const std::string& file_oskel_v1alpha1_oskel_type_proto_rawDescGZIP();
const std::string& file_oskel_v1alpha1_oskel_proto_rawDescGZIP();

}  // namespace oskel::io::api::oskel::v1alpha1
