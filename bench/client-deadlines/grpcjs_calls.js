// One grpc-js channel: calls at a steady rate with 30-150 ms deadlines.
//
//   node grpcjs_calls.js TARGET METHOD SECONDS PER_SECOND
//
// Prints one JSON line: the calls' outcomes by status code.
const grpc = require('@grpc/grpc-js');

const [target, method, seconds, perSecond] = process.argv.slice(2);
const client = new grpc.Client(target, grpc.credentials.createInsecure());
const same = (b) => b;
const outcomes = {};
let sent = 0;
let settled = 0;
let stopped = false;

function finish() {
  console.log(JSON.stringify(outcomes));
  client.close();
}

function one() {
  const ms = 30 + Math.floor(Math.random() * 121);
  ++sent;
  client.makeUnaryRequest(method, same, same, Buffer.alloc(0), new grpc.Metadata(),
    { deadline: new Date(Date.now() + ms) }, (err) => {
      const code = err ? grpc.status[err.code] : 'OK';
      outcomes[code] = (outcomes[code] || 0) + 1;
      ++settled;
      if (stopped && settled === sent) finish();
    });
}

client.waitForReady(Date.now() + 10000, (err) => {
  if (err) {
    console.error('channel not ready: ' + err.message);
    process.exit(1);
  }
  const perTick = Number(perSecond) / 100;
  const start = Date.now();
  let owed = 0;
  const tick = setInterval(() => {
    // Catches up on ticks the event loop ran late, so the rate holds.
    owed = ((Date.now() - start) / 1000) * Number(perSecond) - sent;
    for (let i = 0; i < Math.min(owed, 4 * perTick); ++i) one();
    if (Date.now() - start >= Number(seconds) * 1000) {
      clearInterval(tick);
      stopped = true;
      if (settled === sent) finish();
    }
  }, 10);
});
