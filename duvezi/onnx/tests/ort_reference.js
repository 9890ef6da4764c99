// Runs one model through the reference runtime on inputs read from raw float files and
// writes each output as raw floats plus a JSON line with its name and shape.
//   node ort_reference.js <ort module dir> <model> <threads> <out prefix> name=shape=file ...
// With "--time N" before the inputs, prints the median milliseconds of N timed runs instead.
'use strict';
const fs = require('fs');
const args = process.argv.slice(2);
const ort = require(args[0]);
const model = args[1];
const threads = parseInt(args[2], 10);
const prefix = args[3];
let rest = args.slice(4);
let timeRuns = 0;
if (rest[0] === '--time') {
  timeRuns = parseInt(rest[1], 10);
  rest = rest.slice(2);
}
const feeds = {};
for (const spec of rest) {
  const [name, shape, file] = spec.split('=');
  const dims = shape.split(',').map((d) => parseInt(d, 10));
  const buf = fs.readFileSync(file);
  const data = new Float32Array(buf.buffer, buf.byteOffset, buf.length / 4);
  feeds[name] = new ort.Tensor('float32', Float32Array.from(data), dims);
}
(async () => {
  const opts = {intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential'};
  const session = await ort.InferenceSession.create(model, opts);
  if (timeRuns > 0) {
    await session.run(feeds);
    const times = [];
    for (let i = 0; i < timeRuns; i++) {
      const t0 = process.hrtime.bigint();
      await session.run(feeds);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    process.stdout.write(String(times[Math.floor(times.length / 2)]) + '\n');
    return;
  }
  const out = await session.run(feeds);
  const meta = [];
  let i = 0;
  for (const name of session.outputNames) {
    const t = out[name];
    const file = `${prefix}.${i}.bin`;
    fs.writeFileSync(file, Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength));
    meta.push({name, dims: t.dims.map(Number), file});
    i++;
  }
  fs.writeFileSync(`${prefix}.json`, JSON.stringify(meta));
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
