/*
 * Tests the header parsers directly and then the propagators through MapCarrier, checking both
 * what is read into a Context and what is written back. Accepting and rejecting cases are tables,
 * with SCOPED_TRACE naming the header that failed. Tests of bad input start from a context that
 * already holds something, so they can tell an untouched context from an emptied one. The last
 * test sets the process-wide propagator, state that outlives a single test.
 */
#include "platform/otel/propagation.h"

#include <gtest/gtest.h>

#include "platform/otel/sdk.h"

namespace oskel::otel {
namespace {

constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpanId[] = "00f067aa0ba902b7";

// The suffix is appended as it stands, so a caller that wants a further field must supply the dash
// itself.
std::string TraceParent(std::string_view version, std::string_view flags,
                        std::string_view suffix = "") {
  return std::string(version) + "-" + kTraceId + "-" + kSpanId + "-" + std::string(flags) +
         std::string(suffix);
}

TEST(TraceParentTest, AcceptsTheW3CForms) {
  struct Case {
    std::string header;
    bool sampled;
  } cases[] = {
      {TraceParent("00", "01"), true},
      {TraceParent("00", "00"), false},
      // Only the sampled bit is kept of the flags.
      {TraceParent("00", "03"), true},
      {TraceParent("00", "02"), false},
      // A later version may carry more fields after a dash.
      {TraceParent("01", "01"), true},
      {TraceParent("cc", "01", "-what-the-future-holds"), true},
      {"  " + TraceParent("00", "01") + "\t", true},
  };
  // The ids must come out the same in each case, whatever the version, suffix or surrounding
  // blanks; only the sampled bit varies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto sc = TraceContextPropagator::ParseTraceParent(c.header);
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(sc->trace_id().ToHex(), kTraceId);
    EXPECT_EQ(sc->span_id().ToHex(), kSpanId);
    EXPECT_EQ(sc->IsSampled(), c.sampled);
    // Anything parsed from a header is marked remote, which StartSpan later copies into a child's
    // parent_remote.
    EXPECT_TRUE(sc->IsRemote());
  }
}

TEST(TraceParentTest, RejectsMalformedHeaders) {
  const std::string upper = TraceParent("00", "01");
  std::string upper_trace = upper;
  // Offset 5 is the third digit of the trace id, an 'f', so the header differs from an accepted
  // one only in the case of one letter.
  upper_trace[5] = 'F';
  const std::string cases[] = {
      "",
      "00",
      TraceParent("ff", "01"),                           // forbidden version
      TraceParent("00", "01", "-extra"),                 // version 00 has exactly four fields
      TraceParent("01", "01", "extra"),                  // later fields need a dash
      upper_trace,                                       // upper-case hex
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",  // zero trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",  // zero span id
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",   // short trace id
      "00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01",  // wrong separators
      TraceParent("00", "0g"),
      TraceParent("0x", "01"),
  };
  // The short trace id makes the header 54 characters long, so it fails the length check. The
  // "extra" suffix puts an 'e' at offset 55, where a dash is required.
  for (const auto& header : cases) {
    SCOPED_TRACE(header);
    EXPECT_FALSE(TraceContextPropagator::ParseTraceParent(header).has_value());
  }
}

TEST(TraceContextPropagatorTest, InvalidHeaderLeavesContextUnchanged) {
  TraceContextPropagator propagator;
  // A local span with fresh ids, so that it cannot be mistaken for anything decoded from the
  // headers below.
  auto parent = std::make_shared<NonRecordingSpan>(
      SpanContext(IdGenerator::NewTraceId(), IdGenerator::NewSpanId(), 1, false));
  Context base = Context().WithSpan(parent).WithBaggage(Baggage().Set("k", "v"));
  for (const std::string header : {"", "garbage", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}) {
    // The tracestate is valid on purpose: without a usable traceparent it must be ignored.
    MapCarrier carrier({{"traceparent", header}, {"tracestate", "a=b"}});
    Context out = propagator.Extract(carrier, base);
    // Comparing pointers proves that the context still holds the very same span and not a new one
    // with equal ids.
    EXPECT_EQ(out.span().get(), parent.get()) << header;
    EXPECT_EQ(out.baggage().Get("k"), "v");
  }
  // Here the header is missing altogether, which takes a different early return in Extract than a
  // malformed one.
  MapCarrier empty;
  EXPECT_EQ(propagator.Extract(empty, base).span().get(), parent.get());
}

TEST(TraceContextPropagatorTest, RoundTripKeepsIdsFlagsAndState) {
  TraceContextPropagator propagator;
  // The blanks around the members and the trailing comma are there to be normalised away.
  MapCarrier in({{"traceparent", TraceParent("00", "01")}, {"tracestate", " congo=t61rcWkgMzE , rojo=00f067aa0ba902b7,"}});
  Context ctx = propagator.Extract(in, Context());
  SpanContext sc = ctx.span_context();
  ASSERT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.trace_state(), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  // A child started under the remote parent keeps the trace and the state.
  SdkTracerProvider provider(TracerProviderOptions{});
  auto child = provider.GetTracer("test", "")->StartSpan("child", StartSpanOptions().Parent(ctx));
  MapCarrier out;
  propagator.Inject(Context().WithSpan(child), out);
  // The child has its own random span id, so the expected header is built from the child; only the
  // trace id is known beforehand.
  EXPECT_EQ(out.values().at("traceparent"),
            "00-" + std::string(kTraceId) + "-" + child->GetContext().span_id().ToHex() + "-01");
  EXPECT_EQ(out.values().at("tracestate"), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  // And the remote span itself injects the header it came from.
  MapCarrier again;
  // ctx still holds the remote span, so its original span id is written, not the child's.
  propagator.Inject(ctx, again);
  EXPECT_EQ(again.values().at("traceparent"), TraceParent("00", "01"));
}

TEST(TraceContextPropagatorTest, InvalidTraceStateIsDroppedButParentKept) {
  std::string many;
  // Builds "k0=v,k1=v" up to "k32=v": 33 distinct, well-formed members, so the count alone is what
  // gets it rejected.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  const std::string cases[] = {
      "Upper=1",           // keys are lower case
      "a=1,a=2",           // duplicate key
      "novalue",           // no '='
      "a=bad,value",       // a member without '=' after the comma
      "a=ctl\x01char",     // control characters are not allowed
      many,                // more than 32 members
      "t@toolongsystemid=1",
  };
  TraceContextPropagator propagator;
  // "toolongsystemid" has 15 characters, one above the limit of 14 for the part after '@'.
  for (const auto& state : cases) {
    SCOPED_TRACE(state);
    MapCarrier carrier({{"traceparent", TraceParent("00", "01")}, {"tracestate", state}});
    SpanContext sc = propagator.Extract(carrier, Context()).span_context();
    EXPECT_TRUE(sc.IsValid());
    EXPECT_EQ(sc.trace_state(), "");
  }
  // Covers the tenant form and each punctuation character a key may contain. The input is already
  // normal, so it must come back unchanged.
  EXPECT_EQ(TraceContextPropagator::ParseTraceState("tenant@vendor=x,a-b_c*d/e=~!"),
            "tenant@vendor=x,a-b_c*d/e=~!");
}

// A default Context has no valid span, and writing a header of zero ids would only be rejected by
// the receiver's parser.
TEST(TraceContextPropagatorTest, InvalidContextInjectsNothing) {
  TraceContextPropagator propagator;
  MapCarrier carrier;
  propagator.Inject(Context(), carrier);
  EXPECT_TRUE(carrier.values().empty());
}

TEST(BaggageTest, ParsesMembersPropertiesAndEscapes) {
  auto b = BaggagePropagator::Parse(
      "userId=alice, serverNode = DF%2028 ;prop1;p2=v2 ,isProduction=false,");
  ASSERT_TRUE(b.has_value());
  // The trailing comma in the header yields an empty piece that must not count as a fourth member.
  ASSERT_EQ(b->members().size(), 3u);
  EXPECT_EQ(b->Get("userId"), "alice");
  // The escape ends after "%20", so the "28" that follows is plain text.
  EXPECT_EQ(b->Get("serverNode"), "DF 28");
  // The blanks around the property list are trimmed, while its inner semicolon stays.
  EXPECT_EQ(b->members()[1].metadata, "prop1;p2=v2");
  EXPECT_EQ(b->Get("isProduction"), "false");
  EXPECT_FALSE(b->Get("missing").has_value());
}

TEST(BaggageTest, RejectsMalformedHeaders) {
  const std::string cases[] = {
      "novalue",
      "=value",
      "bad key=v",
      "k=v v",        // space inside a value
      "k=\"quoted\"", // quotes are not baggage octets
      "k=%zz",        // bad escape
      "k=%4",         // cut escape
      "k=v;bad prop",
      std::string(8193, 'a') + "=v",
  };
  for (const auto& header : cases) {
    // Cut to 40 characters because the last case is more than 8000 bytes long.
    SCOPED_TRACE(header.substr(0, 40));
    // The long case has 8193 + 2 = 8195 bytes and fails the 8192 limit before its key is examined.
    // "k=%4" fails because an escape needs two digits.
    EXPECT_FALSE(BaggagePropagator::Parse(header).has_value());
    BaggagePropagator propagator;
    Context base = Context().WithBaggage(Baggage().Set("kept", "yes"));
    MapCarrier carrier({{"baggage", header}});
    // The same header given to Extract must leave the earlier baggage in place, neither cleared
    // nor merged.
    EXPECT_EQ(propagator.Extract(carrier, base).baggage(), base.baggage());
  }
}

TEST(BaggageTest, RoundTripEncodesWhatTheHeaderCannotHold) {
  Baggage b = Baggage()
                  .Set("plain", "value")
                  .Set("odd", "a b,c;d\"e%f\\g=h\xc3\xa9")
                  .Set("with-meta", "x", "p=1")
                  .Set("bad key", "dropped");
  // Set refuses a key with a space, so the entry never reaches the header.
  EXPECT_FALSE(b.Get("bad key").has_value());
  BaggagePropagator propagator;
  MapCarrier carrier;
  propagator.Inject(Context().WithBaggage(b), carrier);
  const std::string header = carrier.values().at("baggage");
  // '=' stays raw because it is a legal octet inside a value, while the two bytes of the UTF-8
  // letter are escaped one by one as %C3%A9. The metadata "p=1" is copied without encoding.
  EXPECT_EQ(header, "plain=value,odd=a%20b%2Cc%3Bd%22e%25f%5Cg=h%C3%A9,with-meta=x;p=1");
  Context out = propagator.Extract(carrier, Context());
  // Equality after the round trip shows that decoding undoes each escape exactly.
  EXPECT_EQ(out.baggage(), b);

  MapCarrier none;
  propagator.Inject(Context(), none);
  EXPECT_TRUE(none.values().empty());
}

TEST(CompositePropagatorTest, CarriesTraceContextAndBaggage) {
  CompositePropagator propagator({std::make_shared<TraceContextPropagator>(),
                                  std::make_shared<BaggagePropagator>()});
  // The names follow the order in which the propagators were passed.
  EXPECT_EQ(propagator.Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  MapCarrier in({{"traceparent", TraceParent("00", "01")}, {"baggage", "tenant=acme"}});
  Context ctx = propagator.Extract(in, Context());
  EXPECT_EQ(ctx.span_context().trace_id().ToHex(), kTraceId);
  EXPECT_EQ(ctx.baggage().Get("tenant"), "acme");
  MapCarrier out;
  propagator.Inject(ctx, out);
  // Comparing whole maps also proves that no tracestate header appears when there was none to
  // carry.
  EXPECT_EQ(out.values(), in.values());
}

TEST(GlobalPropagatorTest, DefaultPropagatesNothing) {
  // Null empties the slot, so the result does not depend on what ran earlier in the process.
  SetTextMapPropagator(nullptr);
  MapCarrier in({{"traceparent", TraceParent("00", "01")}, {"baggage", "a=b"}});
  Context ctx = GetTextMapPropagator()->Extract(in, Context());
  EXPECT_FALSE(ctx.span_context().IsValid());
  EXPECT_TRUE(ctx.baggage().empty());
  MapCarrier out;
  // The context comes from a real propagator and has a valid span, so an empty carrier can only be
  // the no-op's doing.
  GetTextMapPropagator()->Inject(TraceContextPropagator().Extract(in, Context()), out);
  EXPECT_TRUE(out.values().empty());
}

}  // namespace
}  // namespace oskel::otel
