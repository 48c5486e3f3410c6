#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/otel/sdk.h"

namespace oskel::otel {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};

  // Defaults overridden by OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE and OTEL_BSP_EXPORT_TIMEOUT (milliseconds);
  // a value that is not a positive integer is reported and ignored.
  static BatchSpanProcessorOptions FromEnvironment();
};

// Queues ended spans (bounded: spans beyond max_queue_size are dropped and
// counted) and exports them from a thread of its own, in batches of at most
// max_export_batch_size, whenever a full batch is queued or schedule_delay
// has passed since the last export. Export failures and drop counts go to
// the process-wide error handler.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options);
  ~BatchSpanProcessor() override;

  void OnEnd(std::unique_ptr<SpanData> span) override;
  bool ForceFlush(std::chrono::milliseconds timeout) override;
  std::string Shutdown(std::chrono::milliseconds timeout) override;

  uint64_t dropped() const;

 private:
  void Run();
  // Exports up to one batch; called on the worker with the lock released.
  void ExportBatch(std::vector<std::unique_ptr<SpanData>> batch,
                   std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;      // to the worker
  std::condition_variable progress_;  // to flushers
  std::deque<std::unique_ptr<SpanData>> queue_;
  uint64_t enqueued_ = 0;  // spans ever queued
  uint64_t done_ = 0;      // spans taken off the queue and handled
  uint64_t flush_target_ = 0;
  uint64_t dropped_ = 0;
  uint64_t dropped_reported_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;  // the worker has left
  std::chrono::steady_clock::time_point stop_deadline_;
  std::string shutdown_result_;
  std::thread worker_;
};

}  // namespace oskel::otel
