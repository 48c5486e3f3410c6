#pragma once

// Every bound the server keeps on what its clients may make it hold, with its
// value, in one place. The README's Reliability section lists them as a
// table: keep the two in step. The code that enforces each bound says how.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskel::server {

// --- Messages -------------------------------------------------------------

// Largest message the gRPC side sends and the gateway accepts.
inline constexpr int kMaxMessageSize = 20 * 1024 * 1024;

// --- Calls ----------------------------------------------------------------

// Calls waiting at once for one table on one event loop; the next one is
// answered at once with "too many calls waiting for <table>".
inline constexpr std::size_t kMaxWaitingPerTable = 4096;

// Streams, and so calls, one HTTP/2 connection may have open at once
// (advertised in the server's SETTINGS; a client queues further calls until
// one ends). Each open stream pins its call's state and, while its reader
// stalls, a reference to the reply's one shared body. A client that keeps to
// its SETTINGS never meets it; one that acknowledged them and opens as many
// again past it in a row is ended, and before that its streams past it are
// refused. Ten connections are needed to fill the process bound below, and
// then shedding makes room.
inline constexpr int kMaxStreamsPerConnection = 1000;

// The gRPC calls all HTTP/2 connections together may hold open, counted by
// the guard from a client's HEADERS to the stream's end; a stream opened
// past it is refused (REFUSED_STREAM) before gRPC makes a call of it. A call
// costs about 10 KiB when it ends at once and some 22 KiB while its reader
// stalls: 10,000 calls are some 100-220 MiB, and an honest load of 256
// connections with 8 calls each holds 2,048.
inline constexpr std::uint64_t kMaxCallsInProcess = 10000;

// What no client may hold of that bound. A stream counts from its HEADERS;
// an honest unary call brings HEADERS, its one message and END_STREAM at
// once, so a stream still waiting for its request is one that does not
// progress.
//
// A stream whose request has not all come this long after its HEADERS is
// reset (RST_STREAM CANCEL to the client, and to gRPC so that it lets the
// call go) and its slot returned. Ten seconds carry the largest request
// gRPC takes (4 MiB) at some 400 KiB/s.
inline constexpr std::chrono::milliseconds kRequestWithin{10000};
// At the process bound a new stream of a connection holding fewer calls than
// this is not refused while other connections hold streams waiting for
// their request for kStalledAfter: those of the connection holding most of
// them are reset, as above, to make room. 64 covers an honest multiplexing
// client (gRPC's defaults send a few calls at a time; the bench's heaviest
// honest load is 8 a connection).
inline constexpr std::uint32_t kFewCalls = 64;
inline constexpr std::chrono::milliseconds kStalledAfter{500};
// A stream whose answer has waited this long on the client (a flow-control
// window it keeps shut, or a socket it does not read: no byte of the answer
// could be sent) is reset as above, and a connection none of whose answers
// could move for this long is ended. A stream waiting so for kStalledAfter
// may be shed at the call bound like one waiting for its request. The
// server's HTTP/1 side gives an answer the same time (nginx's send_timeout
// is 60 s).
inline constexpr std::chrono::milliseconds kSendWithin{60000};
// What an HTTP/2 client must take of its answers, counted from what it
// acknowledged (the kernel's send queue), not from a write's return:
// - kSendMinRate bytes a second of all the server hands the kernel for it,
//   on average, with half of kSendWithin as slack (15 KB behind at most):
//   a client further behind, or one that takes nothing for kSendWithin,
//   has its connection reset. The same floor as HTTP/1 answers have.
// - kStreamSendMinRate bytes a second of each answer, on average over the
//   time the answer waits on a flow-control window the client keeps shut:
//   an answer further behind than half of kSendWithin is reset, and one
//   behind by kStalledAfter may be shed at the call bound. A client that
//   opens a window a byte at a time (3 bytes a second on each of hundreds
//   of calls) falls behind; one that reads a hundred answers on one
//   connection at 20 KB/s in all (200 bytes a second each) does not, and
//   each window it opens earns the time it was worth.
inline constexpr std::uint64_t kSendMinRate = 500;
// A slow reader's kernel acknowledges in bursts: a receive buffer of
// megabytes at once, then nothing until its application has read most of
// it (curl at 20 KB/s on loopback here: 1.5 MB, then nothing for 70 s).
// What a look at the send queue finds acknowledged since the last one
// earns, as credit ahead of the floor, the pause that reading it at
// kSendBurstRate takes: 1.5 MB earns 150 s. A client that never reads
// still has its receive buffer taken at once (128 KB here, 13 s at this
// rate, less than the half limit the floor's slack already gives), so it
// is cut at kSendWithin as before. Both faces.
inline constexpr std::uint64_t kSendBurstRate = 10000;
inline constexpr std::uint64_t kStreamSendMinRate = 50;
// Past the process bound a connection that holds fewer than kLightCalls
// calls is light: it may still open streams from a reserve of
// kReservePercent of the bound, so that an honest neighbour making a few
// calls at a time, or a client that has just come, is served while clients
// with streams by the thousand are refused. No age is asked of the
// connection: asked to have been open for a second, a new client was
// refused (UNAVAILABLE) half the time while attackers reconnecting at once
// kept the bound full of whole calls or of streams that never bring their
// request, and the shedding done for it churned their connections.
inline constexpr std::uint32_t kLightCalls = 4;
inline constexpr unsigned kReservePercent = 10;
// Streams cut and not yet let go by gRPC (it still holds their calls), all
// connections together, as a share of the process bound: past it shedding
// ends the connection holding most of them, which lets them all go, and goes
// on cutting up to kCutBoundFactor times that share while the ended
// connections close.
inline constexpr unsigned kCutPercent = 20;
inline constexpr unsigned kCutBoundFactor = 2;
// A connection more than kMaxRefusedPercent of whose latest new streams
// (the last kRefusedJudgedOver to twice as many) were refused at the process
// bound is ended (GOAWAY), whatever opens succeed between, rather than have
// its queued rest read and refused stream by stream: a burst's client that
// has gone leaves its data queued ahead of its FIN, and the server would read
// all of it first, while the few streams the bound lets in between (as
// reset ones are given back) would keep a count of refusals in a row from
// ever being reached.
inline constexpr std::uint32_t kRefusedJudgedOver = 100;
inline constexpr unsigned kMaxRefusedPercent = 90;
// A stream the client reset before the server answered it stays counted
// (gRPC still holds its cancelled call, or has yet to begin it) until the
// server answers a later stream of its connection, shedding takes it back
// or the connection closes: never for a time alone, which a server that
// falls behind outlasts. Shedding takes back only what the server can no
// longer begin a call for: the reset streams past the whole requests it has
// not yet begun calls for, or all of them once it holds none of the
// connection's calls and has begun none for kStalledAfter (what it has not
// begun by then it dropped).
// A connection whose reset streams gRPC cannot be told of this long after
// (the client sends nothing, not even the answer to a PING, so gRPC never
// reads it) is ended.
inline constexpr std::chrono::milliseconds kLetGoWithin{2000};

// --- HTTP/2 connections: what the guard allows each one -----------------

// A header block (HEADERS and its CONTINUATION frames), frame headers
// included; a longer one ends its connection. gRPC takes metadata up to this
// size too (it ends the whole connection past its bound), so that below it
// every call is the service's to refuse by itself.
inline constexpr std::uint32_t kMaxHeaderBlock = 64 * 1024;
// Metadata of one call the service takes, as HTTP/2 counts a header list: a
// call past it fails alone (RESOURCE_EXHAUSTED), whatever its frames (a block
// continued in CONTINUATION frames, Huffman-coded values that decode past
// their frame) and the calls beside it on its connection go on.
inline constexpr std::uint32_t kMaxHeaderList = 8 * 1024;
// Rapid resets: streams the client reset before their request was complete
// and the server answered them, within kRapidResetWithin of opening (and
// resets of streams the guard refused). They are judged by the work they
// cost, not by the clock: how many resets a second the guard sees is how
// fast the server reads the connection, and a server that falls behind
// reads fewer. A connection that has opened kRapidResetsJudgedAfter calls,
// more than kMaxRapidResetPercent of them reset so, is ended; and rapid
// resets beyond kMaxRapidResetsBurst more than kRapidResetsPerAnswered for
// each stream the server answered have its new streams refused
// (REFUSED_STREAM) while its calls in flight go on, as many again ending the
// connection. A client with every call it may have open cancelled, twice
// over, stays within. A call whose request was complete is the server's to
// work on: its reset, at a deadline however short, is never counted (a
// grpc-js client's 100 ms call can carry a 62 ms grpc-timeout and be reset
// 50 ms after its HEADERS); nor is that of a call whose request could not be
// sent, the connection window the server grants nearly spent (an honest
// client with thousands of short calls in flight behind a server that has
// fallen behind).
inline constexpr std::uint32_t kRapidResetsJudgedAfter = 500;
inline constexpr unsigned kMaxRapidResetPercent = 50;
inline constexpr std::uint32_t kMaxRapidResetsBurst = 2 * kMaxStreamsPerConnection;
inline constexpr std::uint32_t kRapidResetsPerAnswered = 1;
inline constexpr std::chrono::milliseconds kRapidResetWithin{50};
// Streams opened before the client acknowledges the server's SETTINGS (until
// then it may not know the advertised limit): twice that limit.
inline constexpr std::uint32_t kMaxStreamsBeforeAck = 2 * kMaxStreamsPerConnection;
// Streams refused lately that the guard remembers of a connection, so that
// the client's reset of one counts as a rapid reset; past it the oldest are
// forgotten (their resets then pass as those of ended streams). Four times
// what a client may open before its SETTINGS acknowledgement.
inline constexpr std::size_t kRefusedStreamsRemembered = 4096;
// Frames in a row that carry nothing (no payload, no END_STREAM).
inline constexpr std::uint32_t kMaxEmptyFramesInARow = 100;
// PRIORITY frames: an allowance and so many more for each stream opened.
inline constexpr std::uint32_t kPriorityAllowance = 100;
inline constexpr std::uint32_t kPriorityPerStream = 10;
// WINDOW_UPDATE frames: an allowance and so many more for each DATA frame
// the server sent and each stream the client opened.
inline constexpr std::uint32_t kWindowUpdateAllowance = 1000;
inline constexpr std::uint32_t kWindowUpdatesPerData = 4;
// PING and SETTINGS frames, whether the client reads the answers or not: a
// burst, then a rate, and one more for each DATA frame the server sent. An
// honest client sends one SETTINGS and a PING now and then: keepalive once a
// second at the most eager, and one bandwidth-measuring PING for each burst
// of DATA it receives (at most one a DATA frame); the burst covers a
// connection's start and a client's several keepalive timers.
inline constexpr std::uint32_t kPingsBurst = 100;
inline constexpr std::uint32_t kPingsPerSecond = 10;
inline constexpr std::uint32_t kPingsPerData = 1;
// The same frames sent while the server's writes wait for the client to
// read.
inline constexpr std::uint32_t kMaxUnansweredWhileStalled = 1000;
// Whatever the frames: bytes a connection may send without the server's
// socket once reading dry. gRPC 1.51 sums what it reads of a connection
// until a read leaves the socket empty and aborts the process once that sum
// passes 2 GiB; with every sum below this bound its read estimate stays
// below 2.5 times it (40 MiB), far from 2 GiB. An honest client cannot keep
// the socket full for long: what it may have in flight is bounded by the
// flow-control windows and the streams it may open, and the server reads
// all of that in a read or two; the largest message the server takes is
// 4 MiB.
inline constexpr std::uint64_t kMaxReadWithoutPause = std::uint64_t{16} << 20;
// Whatever the frames: bytes a connection may send while the server sends no
// DATA frame (answers nothing), pauses or not, so that no stream of frames is
// read without end. 64 requests of the largest size the server takes, each
// unanswered.
inline constexpr std::uint64_t kMaxReadWithoutProgress = std::uint64_t{256} << 20;
// Bytes of frames the server reads and ignores (unknown types, PING
// acknowledgements).
inline constexpr std::uint64_t kMaxIgnoredBytes = 1 << 20;
// Bytes of the guard's own frames a client that does not read may owe it
// (the RST_STREAM frames of the streams it refused, 13 bytes each): past it
// the connection ends.
inline constexpr std::size_t kMaxOwedToClient = 64 * 1024;
// Bytes of what a client sent that are read and dropped, at most, once its
// connection is to end, so that the GOAWAY reaches the client before the
// reset that closing a socket with unread bytes sends.
inline constexpr std::size_t kDrainAtEnd = 256 * 1024;
// How often the guard looks at every HTTP/2 connection for streams that do
// not progress (the time limits above are met at most this late) and for
// clients that have hung up.
inline constexpr std::chrono::milliseconds kGuardSweepEvery{250};
// How often the server's warning lines about clients may come, of each kind
// (the HTTP/2 guard's, the splitter's and the HTTP/1 side's): the next one
// says how many were held back, and a summary line tells those held back
// when no later line does.
inline constexpr std::chrono::milliseconds kWarningLineEvery = std::chrono::seconds(5);

// --- Request sizes (REST) -------------------------------------------------

// A request's line and headers, at most; larger: 431. A chunk's line (its
// size and extensions) and the trailer fields (with the last chunk's line)
// are held to the read buffer, this plus kHttpReadSlack; larger: 400 and
// 431.
inline constexpr std::size_t kHttpHeaderLimit = 64 * 1024;
// A request body, at most; larger: 413.
inline constexpr std::size_t kHttpBodyLimit = 8 * 1024 * 1024;
// What an HTTP/1 connection's read buffer holds beyond the header block:
// room for a watch's read while an answer is pending, and the bound on a
// chunk's line and on the trailer fields, which the parser keeps in the
// buffer until they end.
inline constexpr std::size_t kHttpReadSlack = 4096;

// --- Request bodies (REST) ------------------------------------------------

// What all HTTP/1 connections together may hold of request bodies being
// read. A body holds it by the bytes that have come, whatever length it
// declared: each read takes what it added to the body (at most a read
// buffer, 68 KiB, past what is left before the body is refused with 503,
// its bytes given back and its connection closed); a body whose head finds
// nothing left is refused at once. A body byte that has come costs 1.0
// bytes of resident memory with a declared length (the length is reserved
// whole as address space, its pages touched only as bytes arrive) and 1.1
// to 1.5 chunked (the body grows by doubling), so the bodies of any number
// of slow or silent clients hold at most some 200 MiB.
inline constexpr std::uint64_t kRequestBodyBytesPerProcess = std::uint64_t{128} << 20;

// A request body whose next bytes do not come within this of the last ones
// (of its head, or of a 100 Continue) is answered 408 "request body not
// received in time", its share of the bytes above given back, and its
// connection closed; a client that keeps sending, however slowly, is not cut.
// Without it the bytes above are held for as long as a silent client stays.
inline constexpr std::chrono::milliseconds kRequestBodyIdleTimeout = std::chrono::seconds(30);

// Bytes a second a request body must average once it has been coming for
// kRequestBodyIdleTimeout: from then on, a body that has come slower than
// this since its head (or its 100 Continue) is answered 408 "request body
// not received in time" and its connection closed, as one that stopped.
// Without it a body sending a byte just within the idle timeout holds its
// connection, and its bytes, for as long as its declared length lasts. A
// body at this rate or faster is never cut; 500 bytes/s is the floor
// servers commonly keep for request bodies.
inline constexpr std::uint64_t kRequestBodyMinRate = 500;

// --- Request heads and idle connections (REST) -----------------------------

// A request's line and headers must be whole within this of their first byte;
// otherwise 408 "request head not received in time" and the connection is
// closed. The first request's is timed from the connection's hand-over by
// the splitter, which comes once its method and the space after it have
// come, within kOpeningTimeLimit of the accept: at most 30 s from its first
// byte in all. A pipelined request already read with the one before is
// timed from the end of that one's answer. A client sends its head in one
// write: this leaves room for several lost segments.
inline constexpr std::chrono::milliseconds kRequestHeadTimeout = std::chrono::seconds(20);

// A kept-alive HTTP/1 connection on which no next request starts within this
// of the last answer is closed, without an answer (as a client expects of an
// idle connection). The time a call takes to be answered does not count.
inline constexpr std::chrono::milliseconds kHttpIdleTimeout = std::chrono::seconds(75);

// An HTTP/1 connection whose client acknowledges none of the answers' bytes
// for this (counted from the kernel's send queue, so answers held whole in
// the kernel are timed too, not from a write's return) is ended with a
// reset, which drops what the kernel still holds to send. A client that
// keeps reading, however slowly, down to kHttpSendMinRate, is not cut.
// Without it a client that sends requests and never reads the answers holds
// its connection, and the answers' bytes, for ever. A connection the server
// ends with bytes still unacknowledged stays open under these limits until
// the client has taken them, and is reset if it does not.
// The same time as an HTTP/2 answer gets (kSendWithin).
inline constexpr std::chrono::milliseconds kHttpSendTimeout = kSendWithin;
// Bytes a second an HTTP/1 client must take of its answers on average, with
// half of kHttpSendTimeout as slack (500 B/s x 30 s: 15 KB behind at most,
// and as much ahead earned by taking faster, more after a burst: see
// kSendBurstRate): a client further behind is reset. The same floor as
// request bodies have (kRequestBodyMinRate), forty times below an honest
// reader at 20 KB/s.
inline constexpr std::uint64_t kHttpSendMinRate = kSendMinRate;

// --- Connections ----------------------------------------------------------

// The process raises its soft descriptor limit to the hard one at start (as
// servers do; nothing in it uses select()). Connections, all faces
// together, may hold that limit less a reserve for the process's own
// descriptors, and never more than kMaxConnections. The reserve is the larger
// of kDescriptorsReservedPercent of the limit and what the process holds of
// its own, counted once it has started (the event loops, the database, gRPC's
// pollers and the theme channel, the Kubernetes client, the listener: some
// 100 at rest), with what it opens later by itself: each event loop's
// connection to each snapshot table, opened at the loop's first read of it,
// and kDescriptorsForLater more (the Kubernetes client's watches coming and
// going, the trace exporter, name lookups). A limit that leaves fewer than
// kLeastConnections connections is refused at start, saying which limit the
// server needs. An idle connection holds some 0.6 KiB of the kernel's
// memory, an HTTP/2 one another 16 KiB of gRPC's, so that 10,000 hold some
// 200 MiB.
inline constexpr std::uint64_t kMaxConnections = 10000;
inline constexpr unsigned kDescriptorsReservedPercent = 25;
inline constexpr std::uint64_t kDescriptorsForLater = 64;
inline constexpr std::uint64_t kLeastConnections = 16;

// How long after its accept a connection may take to send its first bytes:
// a whole HTTP/1 method, or the HTTP/2 preface and SETTINGS frame (which an
// HTTP/2 client sends at once, without waiting for the server). An honest
// client sends them in the round trip after its connect; 10 s leave room for
// three lost segments and their retransmissions. Past it the connection is
// closed, before the HTTP/1 or HTTP/2 side holds anything for it.
inline constexpr std::chrono::seconds kOpeningTimeLimit{10};

// After the process or the system ran out of descriptors, accepting pauses
// this long at first, twice as long after each further failure up to the
// longest, and resumes by itself once descriptors are free again.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// At the bound a new connection is still accepted. First the oldest
// undecided connection is closed for it; else up to kConnectionsShedAtOnce
// connections are shut down: first those held up by their clients for at
// least kIdleBeforeShed (answers the kernel could not send for that long,
// HTTP/2 calls that all wait on the client, an HTTP/1 request head or body
// that brought no byte for that long), the longest held up first; then those
// silent for at least kIdleBeforeShed and holding nothing (an HTTP/2
// connection without calls, an HTTP/1 connection between requests), the
// longest silent first. Until they have closed new ones are let past the
// bound by as many (at most half the reserve). With nothing to shed the new
// connection is reset at once. A client between two calls of a burst is
// silent for milliseconds, not a second. Finding them asks the kernel about
// each connection that may be (some 4 us each measured here, so 40 ms for
// 10,000, on the splitter's strand): shedding a hundred at a time keeps that
// to some 0.4 ms a new connection.
inline constexpr std::chrono::seconds kIdleBeforeShed{1};
inline constexpr std::size_t kConnectionsShedAtOnce = 100;

// --- Memory ---------------------------------------------------------------

// malloc arenas per core the process may use (see BoundMallocArenas).
inline constexpr int kArenasPerCore = 4;

}  // namespace oskel::server
