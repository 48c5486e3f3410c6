// Statement spans: names from the statement text, parents, attributes and
// outcome, and nothing at all while tracing is off.

#include "pkg/client/db/statement_span.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/otel/sdk.h"
#include "platform/otel/tracer.h"
#include "test/support/span_recorder.h"

namespace oskel::client::db {
namespace {

// Each case pins one rule of the scan: quoted and dotted names, lower-case keywords, a FROM inside
// a string literal or parentheses, and text that is no statement.
TEST(StatementName, OperationAndTable) {
  // In the DATE_FORMAT case the FROM in the format string vanishes with its literal, so the next
  // FROM names pod_summaries. In the pg_advisory_lock case a parenthesis follows FROM, so the name
  // is SELECT alone.
  const struct {
    const char* sql;
    const char* name;
  } cases[] = {
      {"INSERT INTO `usages` (`usage`, `update_at`) VALUES (:p0, :p1)", "INSERT usages"},
      {"INSERT INTO \"usages\" (\"usage\") VALUES (:p0) RETURNING id", "INSERT usages"},
      {"SELECT id, DATE_FORMAT(update_at, '%Y-%m-%d FROM x') FROM `pod_summaries` ORDER BY id DESC LIMIT 1",
       "SELECT pod_summaries"},
      {"SELECT id, to_char(\"update_at\" AT TIME ZONE 'UTC', 'YYYY') FROM \"usages\" ORDER BY id DESC LIMIT 1",
       "SELECT usages"},
      {"delete from `alert_summaries` where `update_at` < :t", "DELETE alert_summaries"},
      {"SELECT version, CASE WHEN dirty THEN 1 ELSE 0 END FROM schema_migrations LIMIT 1",
       "SELECT schema_migrations"},
      {"SELECT 1 FROM (SELECT pg_advisory_lock(CAST(:key AS bigint))) AS l", "SELECT"},
      {"SELECT GET_LOCK(:name, 10)", "SELECT"},
      {"CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY)",
       "CREATE schema_migrations"},
      {"UPDATE public.usages SET x = :x", "UPDATE public.usages"},
      {"  (migration script) ", "migration script"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatementName(c.sql), c.name) << c.sql;
}

// Returns a pointer into s, valid only while the span data lives, or null when the key is absent,
// so that a test can also check that an attribute was not set.
const otel::AttributeValue* Attr(const otel::SpanData& s, std::string_view key) {
  for (const auto& [k, v] : s.attributes)
    if (k == key) return &v;
  return nullptr;
}

const StatementTarget kTarget{"oskel", "db.example:3306", "mysql"};

// Turns tracing on for one test: every span that ends goes to recorder_, which the test reads
// afterwards. The provider is process-wide, so these tests must not run in parallel within one
// process.
class Traced : public ::testing::Test {
 protected:
  Traced() {
    recorder_ = std::make_shared<oskel::testing::SpanRecorder>();
    otel::TracerProviderOptions o;
    o.processor = recorder_;
    otel::SetTracerProvider(std::make_shared<otel::SdkTracerProvider>(std::move(o)));
  }
  // Takes the provider away again, because Untraced asserts that tracing is off.
  ~Traced() override { otel::SetTracerProvider(nullptr); }
  std::shared_ptr<oskel::testing::SpanRecorder> recorder_;
};

TEST_F(Traced, ChildOfTheCurrentContextWithTheFixedAttributes) {
  // The empty parent context makes this a root span, whatever the thread's context holds.
  auto call = otel::GetTracer("test")->StartSpan("call", otel::StartSpanOptions().Parent(otel::Context()));
  {
    // Makes call the current span of this thread until the block ends; the StatementSpan below is
    // given no parent and picks it up from here.
    otel::Scope scope(otel::Context().WithSpan(call));
    StatementSpan span(kTarget, "SELECT id FROM `usages` WHERE id = :id");
    EXPECT_TRUE(span.Recording());
    span.End(Error(), 1);
    EXPECT_FALSE(span.Recording());
    span.End(Error("ignored"));  // a second End changes nothing
  }
  call->End();
  auto spans = recorder_->Ended();
  // Two spans: the statement and call. A second span from the repeated End would make it three.
  ASSERT_EQ(spans.size(), 2u);
  // The statement ended before call did, so it comes first.
  const auto& s = *spans[0];
  EXPECT_EQ(s.name, "SELECT usages");
  EXPECT_EQ(s.kind, otel::SpanKind::kClient);
  EXPECT_EQ(s.parent_span_id, call->GetContext().span_id());
  EXPECT_EQ(s.context.trace_id(), call->GetContext().trace_id());
  // Unset also shows that the second End, which carried an error, did not reach the span.
  EXPECT_EQ(s.status, otel::StatusCode::kUnset);
  // Stops the test before a null pointer from Attr is dereferenced below.
  ASSERT_TRUE(Attr(s, "db.name") && Attr(s, "server.address") && Attr(s, "db.statement"));
  EXPECT_EQ(*Attr(s, "db.name"), otel::AttributeValue("oskel"));
  EXPECT_EQ(*Attr(s, "server.address"), otel::AttributeValue("db.example:3306"));
  EXPECT_EQ(*Attr(s, "db.system"), otel::AttributeValue("mysql"));
  EXPECT_EQ(*Attr(s, "db.statement"), otel::AttributeValue("SELECT id FROM `usages` WHERE id = :id"));
  EXPECT_EQ(*Attr(s, "db.rows_affected"), otel::AttributeValue(1));
}

// An explicit parent wins over the thread's context (readers on event loops
// have none); a failure is the span's error status with the text; a span
// that is dropped without End is ended all the same, and a moved span once.
TEST_F(Traced, ExplicitParentFailureAndDestruction) {
  auto call = otel::GetTracer("test")->StartSpan("call", otel::StartSpanOptions().Parent(otel::Context()));
  auto other = otel::GetTracer("test")->StartSpan("other", otel::StartSpanOptions().Parent(otel::Context()));
  {
    // With other current and call passed explicitly, the parent ids below tell which of the two
    // was used.
    otel::Scope scope(otel::Context().WithSpan(other));
    StatementSpan failed(kTarget, "DELETE FROM t WHERE id = :id", otel::Context().WithSpan(call));
    failed.End(Error("record not found"));
    // No parent is given here, so this span belongs under other.
    StatementSpan first(kTarget, "SELECT 1");
    StatementSpan moved = std::move(first);
    // Moving a shared_ptr leaves the source null, so first no longer owns the span and its
    // destructor does nothing.
    EXPECT_FALSE(first.Recording());
    EXPECT_TRUE(moved.SpanContext().IsValid());
  }
  auto spans = recorder_->Ended();
  // The block's end destroyed first and moved, yet their span was recorded once. The call and
  // other spans are still open and so are not in the list.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]->name, "DELETE t");
  EXPECT_EQ(spans[0]->parent_span_id, call->GetContext().span_id());
  EXPECT_EQ(spans[0]->status, otel::StatusCode::kError);
  EXPECT_EQ(spans[0]->status_description, "record not found");
  // End was called without a row count, and its default of -1 leaves the attribute out.
  EXPECT_EQ(Attr(*spans[0], "db.rows_affected"), nullptr);
  EXPECT_EQ(spans[1]->name, "SELECT");
  EXPECT_EQ(spans[1]->parent_span_id, other->GetContext().span_id());
}

// Runs without the fixture, so no provider is set here and the span pointer stays null.
TEST(Untraced, NothingIsStarted) {
  ASSERT_FALSE(otel::TracingEnabled());
  StatementSpan span(kTarget, "SELECT 1");
  EXPECT_FALSE(span.Recording());
  EXPECT_FALSE(span.SpanContext().IsValid());
  // Neither the error nor the row count may touch the null span.
  span.End(Error("boom"), 3);
}

}  // namespace
}  // namespace oskel::client::db
