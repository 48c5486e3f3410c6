// The small collections: registered products, alerts and platform usage.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "pkg/collector/call.h"
#include "pkg/collector/collector.h"
#include "pkg/logger/logger.h"

namespace oskel::collector {
namespace {

namespace av1 = ::lumarch::io::api::alert::v1alpha1;
namespace mv1 = ::lumarch::io::api::metric::v1alpha1;
namespace qv1 = ::v1alpha1::quorlent;

// Gathers its data through gRPC clients, where a failed call ends the collection and comes back as
// the error of the Result. The convert functions then turn the gathered values into the encoded
// model form. Usage is built in two stages that pass one usageResult along: collectInstantUsage
// fills in the current figures, then collectRangeUsage adds the last hour. The helper here cuts
// clock readings to whole seconds for the end of the alert count and for the range window.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::vector<oskelv1::product>> OskelCollector::collectProduct(const otel::Context& ctx) {
  Result<std::vector<oskelv1::product>> out;
  qv1::ListQuorlentsRequest req;
  auto res = CallInSpan("collectProduct", "PravixProductsClient.ListQuorlents", ctx, callContext(),
                        [&](grpc::ClientContext* cc) { return clients_.PravixProductsClient->ListQuorlents(cc, req); });
  if (!res.ok()) {
    out.error = Failure{"failed to list products: " + StatusText(res.status())};
    return out;
  }
  for (const auto& module : res->data()) {
    // This test comes before the number lookup, so modules that are skipped on purpose leave no
    // debug line behind.
    if (model::IsSilentlySkippedModule(module.id())) continue;
    auto number = model::StoredProductNumber(module.id());
    // A module without a stored number is logged and left out; it does not fail the rest of the
    // list.
    if (!number) {
      logger::Debugf("unrecognized product id %s title %s", module.id(), module.title());
      continue;
    }
    oskelv1::product p;
    p.set_id(static_cast<oskelv1::productID>(*number));
    out.value.push_back(std::move(p));
  }
  return out;
}

// Builds a line such as "2024-05-01T12:00:00 HighLoad:cpu above limit". updateAt is read as Unix
// seconds and printed in the process's local time zone, with no offset shown. If the time cannot
// be converted, buf stays empty and the line starts with the space.
std::string alertLine(std::int64_t updateAt, const std::string& rule, const std::string& description) {
  std::time_t t = static_cast<std::time_t>(updateAt);
  std::tm local{};
  char buf[64] = "";
  if (localtime_r(&t, &local) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf) + " " + rule + ":" + description;
}

// Sends two calls in a fixed order, count and then list. If the count fails, the list is never
// requested; if the list fails, the error is set even though the counts are already filled in.
Result<alertSummary> OskelCollector::collectAlertSummary(const otel::Context& ctx) {
  Result<alertSummary> out;
  auto tracer = otel::GetTracer("collectAlertSummary");

  av1::CountAlertRequest countReq;
  countReq.set_end(unixSeconds(settings_.clock()));
  {
    // The span is opened by hand and kept open past the call, so that a reply that is OK but holds
    // no data can still be marked as an error. The status has to be set before End.
    auto span = tracer->StartSpan("LumarchAlertClient.CountAlert",
                                  otel::StartSpanOptions().Kind(otel::SpanKind::kClient).Parent(ctx));
    auto res = CallUnder(ctx.WithSpan(span), callContext(),
                         [&](grpc::ClientContext* cc) { return clients_.LumarchAlertClient->CountAlert(cc, countReq); });
    if (!res.ok() || res->data_size() == 0) {
      const std::string cause = res.ok() ? "the count reply holds no data" : StatusText(res.status());
      span->SetStatus(otel::StatusCode::kError, cause);
      span->End();
      out.error = Failure{"failed to count alert: " + cause};
      return out;
    }
    span->End();
    // A first entry without items counts nothing.
    const auto& data = res->data(0);
    // Each of these three severities gets an entry, zero when the reply lacks it, so readers of
    // the map find all three keys. Other severities in the reply are not copied.
    for (const char* severity : {"critical", "warning", "info"}) {
      std::int64_t n = 0;
      if (data.items_size() > 0) {
        const auto& sum = data.items(0).sum();
        if (auto it = sum.find(severity); it != sum.end()) n = it->second;
      }
      out.value.count[severity] = n;
    }
  }

  av1::ListAlertsRequest listReq;
  // Five is only the requested page size; the loop below takes over as many items as the reply
  // holds.
  listReq.set_page_size(5);
  listReq.add_sorts("severity,asc");
  auto list = CallInSpan("collectAlertSummary", "LumarchAlertClient.ListAlerts", ctx, callContext(),
                         [&](grpc::ClientContext* cc) { return clients_.LumarchAlertClient->ListAlerts(cc, listReq); });
  if (!list.ok()) {
    out.error = Failure{"failed to list alert: " + StatusText(list.status())};
    return out;
  }
  for (const auto& a : list->items()) out.value.messages.push_back(alertLine(a.update_at(), a.rule_name(), a.description()));
  return out;
}

// Gives 0 for text that is not a number from its first to its last character: "12.5" yields 12.5,
// while "", " 1" and "1.5x" yield 0. The space check is needed because strtof skips leading
// blanks. "1e39" overflows to infinity with ERANGE and becomes 0, but a literal "NaN" or "inf"
// sets no ERANGE and passes through; convertUsageToModel turns those away.
float parseStringToFloat32(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return 0;
  // strtof leaves errno alone on success, so an old ERANGE would otherwise be taken for its own.
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  // Beyond the 32-bit range; an underflow keeps its rounded value.
  if (errno == ERANGE && std::isinf(v)) return 0;
  return v;
}

// Sorts values into fields by query text, not by position. A query that is missing leaves its
// field at the default, an unknown one is ignored, and for a repeated one the last value stands.
model::UsageInstantResult makeUsageInstantResult(const std::vector<std::pair<std::string, std::string>>& pairs) {
  model::UsageInstantResult r;
  for (const auto& [query, value] : pairs) {
    const float v = parseStringToFloat32(value);
    if (query == globalCpuUsage) r.cpu.usage = v;
    else if (query == globalMemoryUsage) r.memory.usage = v;
    else if (query == globalPodCount) r.pod.usage = v;
    else if (query == globalCpuCapacity) r.cpu.total = v;
    else if (query == globalMemoryCapacity) r.memory.total = v;
    else if (query == globalPodCapacity) r.pod.total = v;
    else if (query == globalDiskSizeUsage) r.disk.usage = v;
    else if (query == globalDiskSizeCapacity) r.disk.total = v;
  }
  return r;
}

// Takes the result by value, replaces its Usage part and hands it back. After a failed call the
// returned value is a fresh one, not the result passed in.
Result<usageResult> OskelCollector::collectInstantUsage(const otel::Context& ctx,
                                                        ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                                        usageResult result) {
  Result<usageResult> out;
  mv1::BatchQueryRequest req;
  for (const char* q : {globalCpuUsage, globalMemoryUsage, globalPodCount, globalCpuCapacity, globalMemoryCapacity,
                        globalPodCapacity, globalDiskSizeUsage, globalDiskSizeCapacity})
    req.add_query_list(q);
  auto res = CallInSpan("BatchQueryMetric", "lumarchMetricClient.BatchQueryMetric", ctx, callContext(),
                        [&](grpc::ClientContext* cc) { return m.BatchQueryMetric(cc, req); });
  if (!res.ok()) {
    out.error = Failure{StatusText(res.status())};
    return out;
  }
  // Entry i answers query i; entries beyond the queries are not read.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The smaller of the two counts bounds the loop, so a short reply cannot be read past its end.
  const int n = std::min(res->data_size(), req.query_list_size());
  for (int i = 0; i < n; ++i) {
    const auto& vector = res->data(i).data().vector();
    // A query without a series is left out and keeps its default; where there are several series,
    // only the first is read.
    if (vector.empty()) continue;
    pairs.emplace_back(req.query_list(i), vector[0].values().value());
  }
  result.Usage = makeUsageInstantResult(pairs);
  out.value = std::move(result);
  return out;
}

// Works like collectInstantUsage but fills UsageRange, and leaves the Usage part it was given as
// it is.
Result<usageResult> OskelCollector::collectRangeUsage(const otel::Context& ctx,
                                                      ::lumarch::io::api::lumarch::v1alpha1::MetricClient& m,
                                                      usageResult result) {
  Result<usageResult> out;
  const std::int64_t now = unixSeconds(settings_.clock());
  mv1::BatchQueryRangeRequest req;
  // The window is the last hour: with now at 1700003600 it starts at 1700000000. The step splits
  // it into pointSize parts, so 30 would give 120 seconds; dividing 3600.0 keeps a fraction if the
  // split is uneven.
  req.mutable_param()->set_start(now - 3600);
  req.mutable_param()->set_end(now);
  req.mutable_param()->set_step(3600.0 / pointSize);
  req.add_query_list(globalCpuUsage);
  req.add_query_list(globalMemoryUsage);
  auto res = CallInSpan("BatchQueryRangeMetric", "lumarchMetricClient.BatchQueryRangeMetric", ctx, callContext(),
                        [&](grpc::ClientContext* cc) { return m.BatchQueryRangeMetric(cc, req); });
  if (!res.ok()) {
    out.error = Failure{StatusText(res.status())};
    return out;
  }
  const int n = std::min(res->data_size(), req.query_list_size());
  for (int i = 0; i < n; ++i) {
    const auto& matrix = res->data(i).data().matrix();
    if (matrix.empty()) continue;
    std::vector<model::UsageSample> samples;
    for (const auto& point : matrix[0].values()) samples.push_back({point.timestamp(), point.value()});
    if (req.query_list(i) == globalCpuUsage) result.UsageRange.cpu = std::move(samples);
    else if (req.query_list(i) == globalMemoryUsage) result.UsageRange.memory = std::move(samples);
  }
  out.value = std::move(result);
  return out;
}

// Both stages have to succeed. A failed instant query returns before the range query is sent, and
// a failed range query drops the instant figures already read.
Result<usageResult> OskelCollector::collectUsage(const otel::Context& ctx,
                                                 ::lumarch::io::api::lumarch::v1alpha1::MetricClient& metricClient) {
  auto instant = collectInstantUsage(ctx, metricClient, usageResult{});
  if (!instant.ok()) return instant;
  return collectRangeUsage(ctx, metricClient, std::move(instant.value));
}

Result<model::ProductList> convertProductToModelProduct(const std::vector<oskelv1::product>& products) {
  Result<model::ProductList> out;
  std::vector<model::ProductID> ids;
  for (const auto& p : products) ids.push_back({p.id()});
  out.value.Product = model::EncodeProducts(ids);
  return out;
}

Result<model::AlertSummary> convertAlertSummaryToModel(const alertSummary& summary) {
  Result<model::AlertSummary> out;
  out.value.Count = model::EncodeAlertCount(summary.count);
  out.value.Messages = model::EncodeAlertMessages(summary.messages);
  return out;
}

namespace {
// JSON has no NaN or infinity: such a value makes the record unencodable.
std::optional<std::string> unsupported(float v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  if (std::isinf(v)) return std::string("json: unsupported value: ") + (v > 0 ? "+Inf" : "-Inf");
  return std::nullopt;
}
}  // namespace

// Checks the eight instant figures before anything is encoded, so a bad one yields an error and no
// half-filled record. The first bad figure names the error, in the order cpu, memory, pod, disk,
// with usage before total.
Result<model::Usage> convertUsageToModel(const usageResult& usage) {
  Result<model::Usage> out;
  const auto& u = usage.Usage;
  for (const auto* r : {&u.cpu, &u.memory, &u.pod, &u.disk}) {
    for (float v : {r->usage, r->total}) {
      if (auto err = unsupported(v)) {
        out.error = Failure{*err};
        return out;
      }
    }
  }
  out.value.Usage = model::EncodeUsage(u);
  out.value.UsageRange = model::EncodeUsageRange(usage.UsageRange);
  return out;
}

}  // namespace oskel::collector
