#include "platform/otel/batch_span_processor.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/otel/error_handler.h"

namespace oskel::otel {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void ReadPositiveEnv(const char* name, T& out) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(raw, &end, 10);
  // The upper bound keeps deadlines computed from the value in range.
  if (errno != 0 || *end != '\0' || v <= 0 || v > 2147483647) {
    HandleError(std::string("invalid ") + name + " \"" + raw + "\": want a positive integer");
    return;
  }
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>)
    out = std::chrono::milliseconds(v);
  else
    out = static_cast<T>(v);
}

}  // namespace

BatchSpanProcessorOptions BatchSpanProcessorOptions::FromEnvironment() {
  BatchSpanProcessorOptions o;
  ReadPositiveEnv("OTEL_BSP_MAX_QUEUE_SIZE", o.max_queue_size);
  ReadPositiveEnv("OTEL_BSP_SCHEDULE_DELAY", o.schedule_delay);
  ReadPositiveEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.max_export_batch_size);
  ReadPositiveEnv("OTEL_BSP_EXPORT_TIMEOUT", o.export_timeout);
  return o;
}

static BatchSpanProcessorOptions Sanitize(BatchSpanProcessorOptions o) {
  if (o.max_queue_size == 0) o.max_queue_size = 1;
  if (o.max_export_batch_size == 0) o.max_export_batch_size = 1;
  if (o.max_export_batch_size > o.max_queue_size) o.max_export_batch_size = o.max_queue_size;
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(Sanitize(options)) {
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(options_.export_timeout); }

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  if (queue_.size() == options_.max_export_batch_size) wake_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next_export = Clock::now() + options_.schedule_delay;
  while (true) {
    wake_.wait_until(lock, next_export, [&] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size ||
             (flush_target_ > done_ && !queue_.empty());
    });
    const auto now = Clock::now();
    if (stopping_ && (queue_.empty() || now >= stop_deadline_)) break;
    const bool due = now >= next_export || stopping_ ||
                     queue_.size() >= options_.max_export_batch_size || flush_target_ > done_;
    if (!due) continue;  // spurious wake-up
    if (queue_.empty()) {
      next_export = now + options_.schedule_delay;
      continue;
    }
    std::vector<std::unique_ptr<SpanData>> batch;
    const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    auto deadline = now + options_.export_timeout;
    if (stopping_ && stop_deadline_ < deadline) deadline = stop_deadline_;
    const uint64_t newly_dropped = dropped_ - dropped_reported_;
    dropped_reported_ = dropped_;

    lock.unlock();
    if (newly_dropped > 0)
      HandleError("dropped " + std::to_string(newly_dropped) + " spans: export queue full");
    ExportBatch(std::move(batch), deadline);
    lock.lock();

    done_ += n;
    progress_.notify_all();
    next_export = Clock::now() + options_.schedule_delay;
  }
  stopped_ = true;
  progress_.notify_all();
}

void BatchSpanProcessor::ExportBatch(std::vector<std::unique_ptr<SpanData>> batch,
                                     Clock::time_point deadline) {
  ExportResult result;
  try {
    result = exporter_->Export(batch, deadline);
  } catch (const std::exception& e) {
    result = ExportResult::Failure(std::string("traces export: ") + e.what());
  }
  if (!result.ok) HandleError(result.error);
}

bool BatchSpanProcessor::ForceFlush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const uint64_t target = enqueued_;
  if (done_ >= target) return true;
  if (stopped_) return false;
  flush_target_ = std::max(flush_target_, target);
  wake_.notify_one();
  progress_.wait_for(lock, timeout, [&] { return done_ >= target || stopped_; });
  return done_ >= target;
}

std::string BatchSpanProcessor::Shutdown(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      // Another caller shuts down; its result is the one that counts.
      progress_.wait(lock, [&] { return stopped_; });
      return {};
    }
    stopping_ = true;
    stop_deadline_ = Clock::now() + timeout;
    wake_.notify_one();
    // An export started before the shutdown may run past the deadline:
    // cancel it once the time is over, so the join below is bounded.
    if (!progress_.wait_until(lock, stop_deadline_, [&] { return stopped_; })) {
      lock.unlock();
      exporter_->Cancel();
      lock.lock();
    }
  }
  if (worker_.joinable()) worker_.join();

  std::string result;
  size_t left;
  uint64_t newly_dropped;
  {
    std::lock_guard lock(mu_);
    left = queue_.size();
    queue_.clear();
    newly_dropped = dropped_ - dropped_reported_;
    dropped_reported_ = dropped_;
  }
  if (newly_dropped > 0)
    HandleError("dropped " + std::to_string(newly_dropped) + " spans: export queue full");
  if (left > 0)
    result = "shutdown timed out: " + std::to_string(left) + " spans not exported";
  exporter_->Shutdown();
  return result;
}

}  // namespace oskel::otel
