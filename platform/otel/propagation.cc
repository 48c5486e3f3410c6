/*
 * Carries trace identity and baggage between processes as text headers in the W3C formats. Extract
 * reads headers through a TextMapCarrier, parses them strictly and lays the result over the given
 * Context; Inject formats the context's span ids and baggage back into a carrier. A malformed
 * traceparent or baggage header leaves the incoming context as it was, while a malformed
 * tracestate costs only the state. A composite chains several propagators, and one process-wide
 * slot holds the propagator in use, with a no-op standing in while the slot is null.
 */
#include "platform/otel/propagation.h"

#include <atomic>
#include <set>

#include "platform/text/text.h"

namespace oskel::otel {
namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggage = "baggage";

// The pieces are views into s, so s must outlive them. Empty pieces are kept: "a,,b" gives "a", ""
// and "b", and an empty s gives one empty piece, so each caller decides what an empty piece means.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key, or tenant "@" system.
bool IsValidTraceStateKey(std::string_view key) {
  // The limits of the two parts add up to that of a simple key: 241 + 1 + 14 = 256. Only a tenant
  // may start with a digit. A second '@' lands in system, where IsKeyChar refuses it.
  auto at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !IsLcAlpha(key[0])) return false;
    for (char c : key)
      if (!IsKeyChar(c)) return false;
    return true;
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(IsLcAlpha(tenant[0]) || IsDigit(tenant[0])))
    return false;
  if (system.empty() || system.size() > 14 || !IsLcAlpha(system[0])) return false;
  for (char c : tenant)
    if (!IsKeyChar(c)) return false;
  for (char c : system)
    if (!IsKeyChar(c)) return false;
  return true;
}

// ParseTraceState cuts a member at its first '=', so for "a=b=c" this sees "b=c" and refuses it.
// Spaces inside a value are accepted, a trailing one is not.
bool IsValidTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// baggage-octet of the W3C baggage value grammar.
bool IsBaggageOctet(unsigned char c) {
  // The gaps are the double quote (0x22), comma (0x2c), semicolon (0x3b) and backslash (0x5c),
  // along with space, controls and bytes above 0x7e. '%' (0x25) passes, so PercentEncode has to
  // test for it separately.
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// Fails on a cut or non-hex escape and on a raw byte that should have been escaped. An escape
// takes exactly two digits, so "DF%2028" becomes "DF 28".
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2C" gives hi 2 and lo 12, and 2 << 4 | 12 is 44, a comma. The decoded byte skips the
      // octet check, since escapes exist to carry bytes that would fail it.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      continue;
    }
    if (!IsBaggageOctet(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the unsigned conversion a byte such as 0xC3 could be negative, and c >> 4 would
    // index before kDigits. As 195 it yields digits 12 and 3, "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

// Compared with the raw header length, before any splitting or trimming.
constexpr size_t kMaxBaggageBytes = 8192;
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxTraceStateMembers = 32;

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context&, TextMapCarrier&) const override {}
  Context Extract(const TextMapCarrier&, const Context& context) const override {
    return context;
  }
  std::vector<std::string> Fields() const override { return {}; }
};

// A function-local static is built on first use, so it also works during static initialisation
// elsewhere. The atomic shared_ptr lets threads load while another stores, and a loaded copy keeps
// its propagator alive after a replacement.
std::atomic<std::shared_ptr<const TextMapPropagator>>& GlobalPropagator() {
  static std::atomic<std::shared_ptr<const TextMapPropagator>> propagator;
  return propagator;
}

}  // namespace

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  // The match is exact, with no case folding, so the map's keys must already be lower case to be
  // found by the propagators here.
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string_view value) {
  values_[std::string(key)] = std::string(value);
}

// ---- trace context

std::optional<SpanContext> TraceContextPropagator::ParseTraceParent(std::string_view value) {
  value = text::Trim(value);
  // Fixed layout: version at 0-1, trace id at 3-34, span id at 36-51, flags at 53-54, dashes at 2,
  // 35 and 52, which makes 55 characters. This check must come first because the code below
  // indexes without further bounds tests.
  if (value.size() < 55) return std::nullopt;
  const int v_hi = TraceId::HexDigit(value[0]), v_lo = TraceId::HexDigit(value[1]);
  if (v_hi < 0 || v_lo < 0) return std::nullopt;
  const int version = v_hi << 4 | v_lo;
  if (version == 0xff) return std::nullopt;
  // Version 00 is exactly 55 characters; a later version may append fields
  // after another dash, which this parser ignores.
  if (version == 0 && value.size() != 55) return std::nullopt;
  if (value.size() > 55 && value[55] != '-') return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  auto trace_id = TraceId::FromHex(value.substr(3, 32));
  auto span_id = SpanId::FromHex(value.substr(36, 16));
  const int f_hi = TraceId::HexDigit(value[53]), f_lo = TraceId::HexDigit(value[54]);
  if (!trace_id || !span_id || f_hi < 0 || f_lo < 0) return std::nullopt;
  if (!trace_id->IsValid() || !span_id->IsValid()) return std::nullopt;
  // Other flag bits are cleared here, so "03" is kept as sampled and "02" as unsampled.
  const uint8_t flags = static_cast<uint8_t>(f_hi << 4 | f_lo) & kTraceFlagSampled;
  return SpanContext(*trace_id, *span_id, flags, /*remote=*/true);
}

std::optional<std::string> TraceContextPropagator::ParseTraceState(std::string_view value) {
  std::string out;
  // Holds views into value, which stays alive for the whole call.
  std::set<std::string_view> keys;
  size_t members = 0;
  for (std::string_view member : Split(value, ',')) {
    member = text::Trim(member);
    if (member.empty()) continue;
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq), val = member.substr(eq + 1);
    if (!IsValidTraceStateKey(key) || !IsValidTraceStateValue(val)) return std::nullopt;
    if (!keys.insert(key).second) return std::nullopt;
    // Empty members were skipped above and do not count; the 33rd real one rejects the whole
    // value.
    if (++members > kMaxTraceStateMembers) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  // A value with nothing but commas and blanks ends here as an empty string, which is a success
  // and not nullopt.
  return out;
}

void TraceContextPropagator::Inject(const Context& context, TextMapCarrier& carrier) const {
  const SpanContext sc = context.span_context();
  if (!sc.IsValid()) return;
  std::string value = "00-" + sc.trace_id().ToHex() + "-" + sc.span_id().ToHex() +
                      (sc.IsSampled() ? "-01" : "-00");
  carrier.Set(kTraceParent, value);
  if (!sc.trace_state().empty()) carrier.Set(kTraceState, sc.trace_state());
}

Context TraceContextPropagator::Extract(const TextMapCarrier& carrier,
                                        const Context& context) const {
  auto header = carrier.Get(kTraceParent);
  if (!header) return context;
  auto parsed = ParseTraceParent(*header);
  if (!parsed) return context;
  // Stays empty when tracestate is absent or invalid, because a bad state must not cost the caller
  // a good parent.
  std::string state;
  if (auto raw = carrier.Get(kTraceState)) {
    if (auto valid = ParseTraceState(*raw)) state = std::move(*valid);
  }
  SpanContext remote(parsed->trace_id(), parsed->span_id(), parsed->trace_flags(), true,
                     std::move(state));
  // The remote span is only a holder for its ids, flags and state; a tracer that finds it in the
  // context uses it as the parent.
  return context.WithSpan(std::make_shared<NonRecordingSpan>(std::move(remote)));
}

// ---- baggage

std::optional<Baggage> BaggagePropagator::Parse(std::string_view header) {
  // One bad member, or a broken limit, rejects the entire header, so callers never get part of the
  // baggage.
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage baggage;
  size_t members = 0;
  for (std::string_view member : Split(header, ',')) {
    member = text::Trim(member);
    if (member.empty()) continue;
    if (++members > kMaxBaggageMembers) return std::nullopt;
    std::string_view pair = member, metadata;
    if (auto semi = member.find(';'); semi != std::string_view::npos) {
      pair = member.substr(0, semi);
      metadata = text::Trim(member.substr(semi + 1));
      for (std::string_view prop : Split(metadata, ';')) {
        prop = text::Trim(prop);
        // Without '=' find returns npos and pkey is the whole property, so the value check below
        // is skipped. For "p2=v2" pkey has 2 of 5 characters and the value starts at offset 3.
        std::string_view pkey = prop.substr(0, prop.find('='));
        if (!Baggage::IsValidKey(text::Trim(pkey))) return std::nullopt;
        if (pkey.size() < prop.size() && !PercentDecode(text::Trim(prop.substr(pkey.size() + 1))))
          return std::nullopt;
      }
    }
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = text::Trim(pair.substr(0, eq));
    auto value = PercentDecode(text::Trim(pair.substr(eq + 1)));
    if (!Baggage::IsValidKey(key) || !value) return std::nullopt;
    // Metadata is stored as received, with its escapes still in place, whereas the value is stored
    // decoded. Format relies on this: it encodes values again but appends metadata untouched.
    baggage = baggage.Set(key, *value, metadata);
  }
  return baggage;
}

std::string BaggagePropagator::Format(const Baggage& baggage) {
  std::string out;
  for (const auto& m : baggage.members()) {
    if (!out.empty()) out.push_back(',');
    out += m.key;
    out.push_back('=');
    out += PercentEncode(m.value);
    if (!m.metadata.empty()) {
      out.push_back(';');
      out += m.metadata;
    }
  }
  return out;
}

void BaggagePropagator::Inject(const Context& context, TextMapCarrier& carrier) const {
  const Baggage& baggage = context.baggage();
  if (baggage.empty()) return;
  carrier.Set(kBaggage, Format(baggage));
}

Context BaggagePropagator::Extract(const TextMapCarrier& carrier, const Context& context) const {
  auto header = carrier.Get(kBaggage);
  if (!header) return context;
  auto parsed = Parse(*header);
  // A header without members, such as ",", parses well but must not replace baggage the context
  // already has.
  if (!parsed || parsed->empty()) return context;
  return context.WithBaggage(std::move(*parsed));
}

// ---- composite and global

void CompositePropagator::Inject(const Context& context, TextMapCarrier& carrier) const {
  for (const auto& p : propagators_) p->Inject(context, carrier);
}

Context CompositePropagator::Extract(const TextMapCarrier& carrier, const Context& context) const {
  Context out = context;
  // Each propagator gets the previous one's result, so they add up, and a later one wins where two
  // set the same part.
  for (const auto& p : propagators_) out = p->Extract(carrier, out);
  return out;
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> out;
  for (const auto& p : propagators_)
    for (auto& f : p->Fields()) out.push_back(std::move(f));
  return out;
}

// Passing null restores the no-op, because GetTextMapPropagator substitutes it for an empty slot
// and so returns no null.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  GlobalPropagator().store(std::move(propagator));
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  static const std::shared_ptr<const TextMapPropagator> noop =
      std::make_shared<NoopPropagator>();
  auto p = GlobalPropagator().load();
  return p ? p : noop;
}

}  // namespace oskel::otel
