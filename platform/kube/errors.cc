/*
 * Represents the outcome of an operation: an Error without an implementation object is success,
 * and one with it carries a message, optionally the server's Status and the request that failed.
 * Errors are built from text, from a Status or, through ErrorFromResponse, from an HTTP answer,
 * and the Is functions classify them by reason and code. Wrap and WithRequest build a new object
 * instead of editing the old one, so copies that share it are unaffected.
 */
#include "platform/kube/oskel_kube/errors.h"

#include <cstdio>

#include "platform/text/text.h"

namespace oskel::kube {

namespace {
// Message and Request return references, so a success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  Error e;
  e.impl_ = std::make_shared<Impl>(Impl{std::move(message), std::nullopt, {}});
  return e;
}

Error Error::FromStatus(Status status) {
  Error e;
  // Copied before status is moved, so both the error and its Status keep the text.
  std::string msg = status.Message;
  e.impl_ = std::make_shared<Impl>(Impl{std::move(msg), std::move(status), {}});
  return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const Status* Error::StatusValue() const {
  return impl_ && impl_->status ? &*impl_->status : nullptr;
}

// Zero means there is no Status, as with local or transport errors.
int32_t Error::Code() const { return StatusValue() ? StatusValue()->Code : 0; }

std::string Error::Reason() const { return StatusValue() ? StatusValue()->Reason : std::string(); }

Error Error::Wrap(const std::string& prefix) const {
  if (!impl_) return *this;
  Error e;
  // Only the message gets the prefix; Status is carried over, so a wrapped error is still
  // classified the same way.
  e.impl_ = std::make_shared<Impl>(Impl{prefix + impl_->message, impl_->status, impl_->request});
  return e;
}

Error Error::WithRequest(std::string request) const {
  if (!impl_) return *this;
  Error e;
  e.impl_ = std::make_shared<Impl>(Impl{impl_->message, impl_->status, std::move(request)});
  return e;
}

const std::string& Error::Request() const { return impl_ ? impl_->request : kEmpty; }

std::string Describe(const Error& e) {
  const Status* st = e.StatusValue();
  // With a Status and a request, the result reads like "GET /api/v1/pods: 404 NotFound: message".
  // Otherwise the message stands alone.
  if (!st || e.Request().empty()) return e.Message();
  std::string out = e.Request() + ": " + std::to_string(st->Code);
  if (!st->Reason.empty()) out += " " + st->Reason;
  return out + ": " + e.Message();
}

// A stated reason outranks the code: 404 decides only when the reason is empty.
bool IsNotFound(const Error& e) { return e.Reason() == kReasonNotFound || (e.Reason().empty() && e.Code() == 404); }
bool IsGone(const Error& e) {
  // Here the code is enough by itself, whatever the reason says.
  return e.Reason() == kReasonGone || e.Reason() == kReasonExpired || e.Code() == 410;
}
bool IsAlreadyExists(const Error& e) { return e.Reason() == kReasonAlreadyExists; }
// AlreadyExists also travels as 409, so the code counts as a conflict only when no reason tells
// them apart.
bool IsConflict(const Error& e) { return e.Reason() == kReasonConflict || (e.Reason().empty() && e.Code() == 409); }

std::string Quote(const std::string& s) { return text::Quote(s); }

Error NewNotFound(const std::string& group, const std::string& resource, const std::string& name) {
  Status st;
  st.Status_ = "Failure";
  st.Code = 404;
  st.Reason = kReasonNotFound;
  st.Details = StatusDetails{};
  st.Details->Name = name;
  st.Details->Group = group;
  st.Details->Kind = resource;
  // The group is appended to the resource: deployments in apps reads "deployments.apps", while a
  // core resource has no suffix.
  std::string qualified = group.empty() ? resource : resource + "." + group;
  st.Message = qualified + " " + Quote(name) + " not found";
  return Error::FromStatus(std::move(st));
}

namespace {
std::string ReasonForCode(long code) {
  switch (code) {
    case 400: return kReasonBadRequest;
    case 401: return kReasonUnauthorized;
    case 403: return kReasonForbidden;
    case 404: return kReasonNotFound;
    case 409: return kReasonConflict;
    case 410: return kReasonGone;
    case 504: return kReasonTimeout;
    // Other server failures such as 503 share one reason; an unlisted code below 500, such as 418,
    // has none.
    default: return code >= 500 ? kReasonInternalError : "";
  }
}
}  // namespace

// Prefers the server's own Status object. A body that is not one, or that throws while being
// parsed or converted, falls through to a Status made from the HTTP code, so the caller gets a
// Status either way.
Error ErrorFromResponse(long httpCode, const std::string& body, const std::string& verb,
                        const std::string& resource, const std::string& name) {
  try {
    Json j = Json::parse(body);
    if (j.is_object() && j.value("kind", "") == "Status") {
      Status st;
      FromJson(j, st);
      // A Status may omit its code; the HTTP code fills it in so that the classifiers can work.
      if (st.Code == 0) st.Code = static_cast<int32_t>(httpCode);
      return Error::FromStatus(std::move(st));
    }
  } catch (const std::exception&) {
  }
  Status st;
  st.Status_ = "Failure";
  st.Code = static_cast<int32_t>(httpCode);
  st.Reason = ReasonForCode(httpCode);
  st.Details = StatusDetails{};
  st.Details->Name = name;
  st.Details->Kind = resource;
  // Unstructured answers: keep a short, printable excerpt of the body.
  std::string excerpt = body.substr(0, 256);
  // Control bytes, line breaks included, become blanks and keep the message on one line. The cast
  // matters because plain char may be signed, which would make UTF-8 bytes compare below 0x20.
  for (char& c : excerpt)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  st.Message = "the server responded with the status code " + std::to_string(httpCode) + " but did not return more information";
  if (!excerpt.empty()) st.Message += " (" + verb + " " + resource + "): " + excerpt;
  return Error::FromStatus(std::move(st));
}

}  // namespace oskel::kube
