// Runs the model work of one OCR page through the reference runtime and prints the median
// milliseconds of the whole sequence (detector, classifier batches, recogniser batches).
//   node ort_page.cjs <ort module dir> <det> <cls> <rec> <threads> <runs> kind=d0,d1,d2,d3 ...
// kind is det, cls or rec; inputs are fixed pseudo-random floats of the given shape.
'use strict';
const args = process.argv.slice(2);
const ort = require(args[0]);
const models = {det: args[1], cls: args[2], rec: args[3]};
const threads = parseInt(args[4], 10);
const runs = parseInt(args[5], 10);
const jobs = args.slice(6).map((spec) => {
  const [kind, shape] = spec.split('=');
  const dims = shape.split(',').map((d) => parseInt(d, 10));
  const n = dims.reduce((a, b) => a * b, 1);
  const data = new Float32Array(n);
  let s = 12345;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    data[i] = (s >>> 8) / (1 << 23) - 1;
  }
  return {kind, tensor: new ort.Tensor('float32', data, dims)};
});
(async () => {
  const opts = {intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential'};
  const sessions = {};
  for (const kind of new Set(jobs.map((j) => j.kind))) {
    sessions[kind] = await ort.InferenceSession.create(models[kind], opts);
  }
  const runAll = async () => {
    for (const j of jobs) {
      const s = sessions[j.kind];
      await s.run({[s.inputNames[0]]: j.tensor});
    }
  };
  await runAll();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await runAll();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(String(times[Math.floor(times.length / 2)]) + '\n');
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
