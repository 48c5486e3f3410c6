/*
 * Runs unary gRPC calls on serialized bytes and makes sure that none outlives the caller that
 * started it. Call puts all that a call needs into one shared CallState, registers it in
 * CallsInFlight and hands it to the generic stub, whose completion callback holds the reference
 * that keeps it alive. When the last reference goes, the state's destructor takes the call off the
 * register. The destructor of UnaryCaller cancels what is registered and waits for the register to
 * become empty.
 */
#include "platform/gateway/unary_call.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

namespace oskel::gateway {
namespace {
// Declared ahead because CallsInFlight names the type before its definition; CancelAndWait, which
// uses its members, is defined after it.
struct CallState;
}  // namespace

// The calls of one caller whose state (and with it the context, which holds
// the channel) still exists.
class CallsInFlight {
 public:
  void Add(const std::shared_ptr<CallState>& call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace(call.get(), call);
  }

  void Remove(const CallState* call) {
    std::lock_guard<std::mutex> lock(mu_);
    // Erased by plain pointer, since this runs from the state's destructor, when a weak pointer to
    // it can no longer be locked.
    calls_.erase(call);
    if (calls_.empty()) idle_.notify_all();
  }

  void CancelAndWait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  // Weak, so that being registered does not keep a call alive; otherwise the map would never
  // empty.
  std::unordered_map<const CallState*, std::weak_ptr<CallState>> calls_;
};

namespace {

struct CallState {
  // First member, so destroyed last: the call counts as in flight until its
  // context has let go of the channel.
  struct Registration {
    // Shared, so that the mutex and condition variable outlive Remove even if the waiting caller
    // is destroyed as soon as the map is empty.
    std::shared_ptr<CallsInFlight> in_flight;
    const CallState* owner = nullptr;
    ~Registration() {
      if (in_flight) in_flight->Remove(owner);
    }
  } registration;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  UnaryCaller::Done done;
  std::shared_ptr<CancelSignal> cancel;
};

Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  // Copies by length, as a string_ref need not end in a zero byte and binary values may contain
  // one. A repeated key gives one entry per value.
  for (const auto& [k, v] : in) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

}  // namespace

void CallsInFlight::CancelAndWait() {
  std::vector<std::shared_ptr<CallState>> live;
  {
    // A state already being destroyed fails to lock and is not cancelled, but it stays in the map
    // until Remove, so the wait below still covers it.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, weak] : calls_)
      if (auto call = weak.lock()) live.push_back(std::move(call));
  }
  // Outside the lock: a call may complete, and be released, meanwhile.
  for (const auto& call : live) call->context.TryCancel();
  // Must come before the wait: these references would keep their calls registered and the wait
  // would never end. Dropping the last one calls Remove, which takes mu_, so the lock must not be
  // held here.
  live.clear();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return calls_.empty(); });
}

std::shared_ptr<UnaryCaller> UnaryCaller::Dial(const std::string& endpoint, DialOptions options,
                                               grpc::Status* error) {
  if (endpoint.empty()) {
    if (error) *error = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty endpoint");
    return nullptr;
  }
  std::string target = endpoint.front() == ':' ? "127.0.0.1" + endpoint : endpoint;
  grpc::ChannelArguments args = options.arguments;
  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  auto creds = options.credentials ? options.credentials : grpc::InsecureChannelCredentials();
  std::shared_ptr<grpc::Channel> channel;
  if (options.interceptors)
    channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                      options.interceptors());
  else
    channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) {
    if (error) *error = grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot create channel to " + target);
    return nullptr;
  }
  if (error) *error = grpc::Status::OK;
  return std::make_shared<UnaryCaller>(std::move(channel), std::move(options));
}

// The stub is made from the member channel_, because the parameter has been moved from by then.
// This relies on channel_ being declared before stub_.
UnaryCaller::UnaryCaller(std::shared_ptr<grpc::Channel> channel, DialOptions options)
    : channel_(std::move(channel)),
      options_(std::move(options)),
      stub_(channel_),
      in_flight_(std::make_shared<CallsInFlight>()) {}

UnaryCaller::~UnaryCaller() { in_flight_->CancelAndWait(); }

void UnaryCaller::Call(const std::string& method, std::string request, const Metadata& metadata,
                       std::optional<std::chrono::nanoseconds> timeout, Done done,
                       std::shared_ptr<CancelSignal> cancel) {
  auto state = std::make_shared<CallState>();
  state->registration.in_flight = in_flight_;
  state->registration.owner = state.get();
  in_flight_->Add(state);
  state->done = std::move(done);
  for (const auto& [k, v] : metadata) {
    // The metadata has been checked by AnnotateCall; check again, since a bad
    // key or value aborts inside gRPC.
    if (IsValidMetadataKey(k) && IsValidMetadataValue(k, v)) state->context.AddMetadata(k, v);
  }
  state->context.set_wait_for_ready(options_.wait_for_ready);
  auto budget = timeout ? *timeout
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(options_.default_timeout);
  // A negative budget becomes zero, so the deadline is the present moment.
  if (budget < std::chrono::nanoseconds::zero()) budget = std::chrono::nanoseconds::zero();
  // Saturate far deadlines instead of overflowing the clock.
  constexpr auto kMax = std::chrono::hours(24 * 365);
  if (budget > kMax) budget = kMax;
  // The clock's tick may be coarser than a nanosecond, so the budget is cast to its duration
  // before the sum is stored.
  state->context.set_deadline(std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(budget));
  grpc::Slice slice(std::move(request));
  state->request = grpc::ByteBuffer(&slice, 1);
  CallState* raw = state.get();
  if (cancel) {
    state->cancel = cancel;
    // A weak reference: the hook must not keep a finished call alive.
    std::weak_ptr<CallState> weak = state;
    cancel->OnCancel([weak] {
      if (auto s = weak.lock()) s->context.TryCancel();
    });
  }
  // gRPC uses the context and both buffers until completion; the captured state keeps them alive.
  // It also keeps the call registered until done has returned, so the caller's destructor waits
  // for that as well.
  stub_.UnaryCall(&raw->context, method, grpc::StubOptions(), &raw->request, &raw->response,
                  [state](grpc::Status status) {
                    ServerMetadata md;
                    md.header = CopyMetadata(state->context.GetServerInitialMetadata());
                    md.trailer = CopyMetadata(state->context.GetServerTrailingMetadata());
                    std::string bytes;
                    if (status.ok()) {
                      grpc::Slice out;
                      // Succeeds when the response is one uncompressed slice; otherwise the slices
                      // are dumped and joined in order. After a failed call the bytes stay empty.
                      if (state->response.TrySingleSlice(&out).ok()) {
                        bytes.assign(reinterpret_cast<const char*>(out.begin()), out.size());
                      } else {
                        std::vector<grpc::Slice> slices;
                        (void)state->response.Dump(&slices);
                        for (const auto& s : slices)
                          bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
                      }
                    }
                    if (state->cancel) state->cancel->OnCancel(nullptr);
                    // Moved to a local so that whatever the callback captured is released when
                    // this lambda returns, before the state goes.
                    auto done = std::move(state->done);
                    done(std::move(status), std::move(bytes), std::move(md));
                  });
}

}  // namespace oskel::gateway
