/*
 * Defines the value records that carry Kubernetes metadata, identities and call options, and the
 * virtual interface through which generic code handles a concrete kind without knowing its type.
 * Records with a field list are encoded and decoded by the codec from that one list, while the
 * list, get, create and patch options turn into query parameters instead. A concrete kind derives
 * from ObjectBase or ListBase with itself as the template argument, and the base forwards each
 * virtual call to the kind's own members. Received JSON thus enters through FromJSON, a list is
 * split by ExtractItems, and the resulting objects can be shared read-only as ObjectPtr.
 */
#pragma once
// Object metadata, option records, group/version identities and the generic
// object interface that stores, informers and listers work with.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kube/oskel_kube/json_fields.h"

namespace oskel::kube {

using Labels = std::map<std::string, std::string>;

// {"apps", "v1"} prints as "apps/v1" and {"", "v1"} as "v1".
struct GroupVersion {
  std::string Group;
  std::string Version;
  // "group/version", or the version alone for the core group.
  std::string String() const { return Group.empty() ? Version : Group + "/" + Version; }
  bool operator==(const GroupVersion&) const = default;
};

struct GroupResource {
  std::string Group;
  std::string Resource;
  bool operator==(const GroupResource&) const = default;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;
  // "group/version, Resource=resource"
  std::string String() const { return Group + "/" + Version + ", Resource=" + Resource; }
  // Drops the version, so two versions of one resource give equal results. The trailing underscore
  // keeps the method from clashing with the type GroupResource, which its own return type names.
  GroupResource GroupResource_() const { return {Group, Resource}; }
  bool operator==(const GroupVersionResource&) const = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  // Orders by group, then version, then kind, and also supplies equality, so the record can be a
  // map key. The comparison is plain text: "v10" sorts before "v2".
  auto operator<=>(const GroupVersionKind&) const = default;
};

// Copy helpers shared by every record: records are values, so a copy shares
// nothing with its source.
template <class D>
struct DeepCopyable {
  // The cast is valid only when D is the class that derives from this base. Independence of the
  // copy rests on the members being values; a shared pointer member in a record would be shared by
  // both copies. out must not be null.
  void DeepCopyInto(D* out) const { *out = static_cast<const D&>(*this); }
  std::unique_ptr<D> DeepCopy() const { return std::make_unique<D>(static_cast<const D&>(*this)); }
};

// DeepCopy of a possibly absent record: absent in, absent out.
template <class D>
std::unique_ptr<D> DeepCopy(const D* in) {
  if (in == nullptr) return nullptr;
  return in->DeepCopy();
}

struct TypeMeta {
  std::string APIVersion;
  std::string Kind;
  // The macro opens a static template that runs for both directions: with a const record and an
  // Encoder when writing, with a mutable record and a Decoder when reading. A changed key string
  // therefore changes what is sent and what is understood.
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.APIVersion, kOmitEmpty);
    v("kind", s.Kind, kOmitEmpty);
  }
  bool operator==(const TypeMeta&) const = default;
};

struct OwnerReference : DeepCopyable<OwnerReference> {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  // Optional so that unset and false stay distinct: an unset value leaves the key out, while a set
  // false is written as false despite kOmitEmpty.
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.APIVersion);
    v("kind", s.Kind);
    v("name", s.Name);
    v("uid", s.UID);
    v("controller", s.Controller, kOmitEmpty);
    v("blockOwnerDeletion", s.BlockOwnerDeletion, kOmitEmpty);
  }
  bool operator==(const OwnerReference&) const = default;
};

struct ManagedFieldsEntry : DeepCopyable<ManagedFieldsEntry> {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  Time TimeValue;
  std::string FieldsType;
  Json FieldsV1;  // opaque
  std::string Subresource;
  OSKEL_KUBE_FIELDS {
    v("manager", s.Manager, kOmitEmpty);
    v("operation", s.Operation, kOmitEmpty);
    v("apiVersion", s.APIVersion, kOmitEmpty);
    v("time", s.TimeValue, kOmitEmpty);
    v("fieldsType", s.FieldsType, kOmitEmpty);
    if constexpr (std::is_const_v<S>) {
      // Json is not among the types IsEmpty knows, so kOmitEmpty would never leave this key out.
      // The explicit null test does that job when encoding, where S is const.
      if (!s.FieldsV1.is_null()) v("fieldsV1", s.FieldsV1);
    } else {
      // Decoding must make the call unconditionally: FieldsV1 is still null in the fresh record,
      // so the encoder's test would skip the key and lose the received value.
      v("fieldsV1", s.FieldsV1);
    }
    v("subresource", s.Subresource, kOmitEmpty);
  }
  bool operator==(const ManagedFieldsEntry&) const = default;
};

struct ObjectMeta : DeepCopyable<ObjectMeta> {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  // Encoded without kOmitEmpty, so an object with no creation time still carries
  // "creationTimestamp": null.
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  // Absent and empty maps are both left out when encoding, so an empty map comes back absent after
  // a round trip. Decoding "labels": {} does give a present, empty map, so check for presence
  // before dereferencing.
  std::optional<Labels> Labels_;
  std::optional<std::map<std::string, std::string>> Annotations;
  std::optional<std::vector<OwnerReference>> OwnerReferences;
  std::optional<std::vector<std::string>> Finalizers;
  std::optional<std::vector<ManagedFieldsEntry>> ManagedFields;
  OSKEL_KUBE_FIELDS {
    v("name", s.Name, kOmitEmpty);
    v("generateName", s.GenerateName, kOmitEmpty);
    v("namespace", s.Namespace, kOmitEmpty);
    v("selfLink", s.SelfLink, kOmitEmpty);
    v("uid", s.UID, kOmitEmpty);
    v("resourceVersion", s.ResourceVersion, kOmitEmpty);
    v("generation", s.Generation, kOmitEmpty);
    v("creationTimestamp", s.CreationTimestamp);
    v("deletionTimestamp", s.DeletionTimestamp, kOmitEmpty);
    v("deletionGracePeriodSeconds", s.DeletionGracePeriodSeconds, kOmitEmpty);
    v("labels", s.Labels_, kOmitEmpty);
    v("annotations", s.Annotations, kOmitEmpty);
    v("ownerReferences", s.OwnerReferences, kOmitEmpty);
    v("finalizers", s.Finalizers, kOmitEmpty);
    v("managedFields", s.ManagedFields, kOmitEmpty);
  }
  bool operator==(const ObjectMeta&) const = default;
};

struct ListMeta : DeepCopyable<ListMeta> {
  std::string SelfLink;
  std::string ResourceVersion;
  // The token of the next page in a paged list; it goes back to the server in
  // ListOptions::Continue.
  std::string Continue;
  std::optional<int64_t> RemainingItemCount;
  OSKEL_KUBE_FIELDS {
    v("selfLink", s.SelfLink, kOmitEmpty);
    v("resourceVersion", s.ResourceVersion, kOmitEmpty);
    v("continue", s.Continue, kOmitEmpty);
    v("remainingItemCount", s.RemainingItemCount, kOmitEmpty);
  }
  bool operator==(const ListMeta&) const = default;
};

struct Condition : DeepCopyable<Condition> {
  std::string Type;
  std::string Status;
  int64_t ObservedGeneration = 0;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  OSKEL_KUBE_FIELDS {
    v("type", s.Type);
    v("status", s.Status);
    v("observedGeneration", s.ObservedGeneration, kOmitEmpty);
    v("lastTransitionTime", s.LastTransitionTime);
    v("reason", s.Reason);
    v("message", s.Message);
  }
  bool operator==(const Condition&) const = default;
};

// ----- option records (meta v1); each knows its query parameters -----

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct ListOptions {
  std::string LabelSelector;
  std::string FieldSelector;
  bool Watch = false;
  bool AllowWatchBookmarks = false;
  std::string ResourceVersion;
  std::string ResourceVersionMatch;
  // Optional, so an explicit limit of 0 can be told from no limit given.
  std::optional<int64_t> TimeoutSeconds;
  int64_t Limit = 0;
  std::string Continue;
  QueryParams ToQuery() const;
};

struct GetOptions {
  std::string ResourceVersion;
  QueryParams ToQuery() const;
};

// UpdateOptions is an alias of this type, so a field added here appears in updates too, and
// overloads cannot tell the two apart.
struct CreateOptions {
  std::vector<std::string> DryRun;
  std::string FieldManager;
  std::string FieldValidation;
  QueryParams ToQuery() const;
};

using UpdateOptions = CreateOptions;

struct PatchOptions {
  std::vector<std::string> DryRun;
  std::optional<bool> Force;
  std::string FieldManager;
  std::string FieldValidation;
  QueryParams ToQuery() const;
};

struct Preconditions {
  // A present but empty string is still written, as "uid": "", because IsEmpty looks only at
  // presence for an optional string. Leave the optional unset to state no condition.
  std::optional<std::string> UID;
  std::optional<std::string> ResourceVersion;
  OSKEL_KUBE_FIELDS {
    v("uid", s.UID, kOmitEmpty);
    v("resourceVersion", s.ResourceVersion, kOmitEmpty);
  }
};

struct DeleteOptions {
  // Filled in by default and flattened into the top level by the field list, so untouched options
  // encode as {"apiVersion":"v1","kind":"DeleteOptions"}.
  TypeMeta TypeMeta_{"v1", "DeleteOptions"};
  std::optional<int64_t> GracePeriodSeconds;
  std::optional<Preconditions> Preconditions_;
  std::optional<std::string> PropagationPolicy;
  std::optional<std::vector<std::string>> DryRun;
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.TypeMeta_.APIVersion, kOmitEmpty);
    v("kind", s.TypeMeta_.Kind, kOmitEmpty);
    v("gracePeriodSeconds", s.GracePeriodSeconds, kOmitEmpty);
    v("preconditions", s.Preconditions_, kOmitEmpty);
    v("propagationPolicy", s.PropagationPolicy, kOmitEmpty);
    v("dryRun", s.DryRun, kOmitEmpty);
  }
};

// Patch types, sent as the request's Content-Type.
inline constexpr const char* kJSONPatchType = "application/json-patch+json";
inline constexpr const char* kMergePatchType = "application/merge-patch+json";
inline constexpr const char* kStrategicMergePatchType = "application/strategic-merge-patch+json";
inline constexpr const char* kApplyPatchType = "application/apply-patch+yaml";

// ----- generic objects -----

class Object {
 public:
  virtual ~Object() = default;
  virtual const kube::TypeMeta& GetTypeMeta() const = 0;
  virtual void SetTypeMeta(const kube::TypeMeta& tm) = 0;
  // Object metadata of a kind; nullptr for list kinds.
  virtual const kube::ObjectMeta* GetObjectMeta() const { return nullptr; }
  // ListBase leaves this at null, so callers holding a plain Object must test the result before
  // writing through it.
  virtual kube::ObjectMeta* MutableObjectMeta() { return nullptr; }
  // List metadata of a list kind; nullptr for kinds.
  virtual const kube::ListMeta* GetListMeta() const { return nullptr; }
  // The items of a list kind, each as its own object.
  virtual std::vector<std::shared_ptr<Object>> ExtractItems() const { return {}; }
  // The way to get a changeable object from an ObjectPtr, which only gives const access: copy
  // first, then edit the copy.
  virtual std::shared_ptr<Object> DeepCopyObject() const = 0;
  virtual Json ToJSON() const = 0;
  // Throws DecodeError.
  virtual void FromJSON(const Json& j) = 0;
  // Printable name of the record type, such as "*v1alpha1.Workspace".
  virtual std::string TypeName() const = 0;
};

using ObjectPtr = std::shared_ptr<const Object>;

// DeepCopyObject of a possibly absent object: a null object for null.
inline std::shared_ptr<Object> DeepCopyObject(const Object* in) {
  return in ? in->DeepCopyObject() : nullptr;
}

// Base of a kind: D has members TypeMeta, ObjectMeta and static kTypeName.
template <class D>
class ObjectBase : public Object, public DeepCopyable<D> {
 public:
  const kube::TypeMeta& GetTypeMeta() const override { return self().TypeMeta; }
  void SetTypeMeta(const kube::TypeMeta& tm) override { static_cast<D&>(*this).TypeMeta = tm; }
  // Points into this object, so the result is valid only as long as the object lives and is never
  // null for a kind.
  const kube::ObjectMeta* GetObjectMeta() const override { return &self().ObjectMeta; }
  kube::ObjectMeta* MutableObjectMeta() override { return &static_cast<D&>(*this).ObjectMeta; }
  // Builds a full D, so copying through an Object pointer does not slice. A class derived further
  // from D would be cut down to D unless it overrides this.
  std::shared_ptr<Object> DeepCopyObject() const override { return std::make_shared<D>(self()); }
  // Raw text in a RawExtension field is parsed at this point, so text that is not valid JSON makes
  // the encoding throw the JSON library's parse error, not DecodeError.
  Json ToJSON() const override { return ToJson(self()); }
  // The decoder first resets the record to D{}, so fields missing from j do not keep old values.
  // If a later field mismatches, the exception leaves the object partly filled; discard it then.
  void FromJSON(const Json& j) override { FromJson(j, static_cast<D&>(*this)); }
  std::string TypeName() const override { return D::kTypeName; }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

// Base of a list kind: D has members TypeMeta, ListMeta and Items.
template <class D, class Item>
class ListBase : public Object, public DeepCopyable<D> {
 public:
  const kube::TypeMeta& GetTypeMeta() const override { return self().TypeMeta; }
  void SetTypeMeta(const kube::TypeMeta& tm) override { static_cast<D&>(*this).TypeMeta = tm; }
  const kube::ListMeta* GetListMeta() const override { return &self().ListMeta; }
  std::vector<std::shared_ptr<Object>> ExtractItems() const override {
    std::vector<std::shared_ptr<Object>> out;
    out.reserve(self().Items.size());
    // Each item is copied into its own allocation, so keeping one does not keep the whole list
    // alive and editing it does not alter the list. The cost is one copy per item on every call.
    // Item must derive from Object.
    for (const auto& it : self().Items) out.push_back(std::make_shared<Item>(it));
    return out;
  }
  std::shared_ptr<Object> DeepCopyObject() const override { return std::make_shared<D>(self()); }
  Json ToJSON() const override { return ToJson(self()); }
  void FromJSON(const Json& j) override { FromJson(j, static_cast<D&>(*this)); }
  std::string TypeName() const override { return D::kTypeName; }

 private:
  // As in ObjectBase, D must be the deriving class itself; naming another type compiles into an
  // invalid cast with undefined behaviour.
  const D& self() const { return static_cast<const D&>(*this); }
};

// Namespace and name of an object's metadata ("" for objects without).
std::string NamespaceOf(const Object& obj);
std::string NameOf(const Object& obj);
std::string ResourceVersionOf(const Object& obj);

// The Kubernetes duration text: "30s", "1m30s", "1h0m0s", "500ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace oskel::kube
