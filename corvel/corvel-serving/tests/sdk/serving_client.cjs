// The public OpenAI SDK against a model served on the native runtime through our router:
//   node serving_client.cjs <sdk-cache> <scripted-port> <lanes-port> <handshake-dir>
// The scripted model answers a known text; the lanes server has two lanes and a queue of two,
// whose lanes the test holds until this script says its requests are queued.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const sdk = require(path.join(process.argv[2], 'node_modules', 'openai'));
const OpenAI = sdk.default;
const [scriptedPort, lanesPort, handshake] = process.argv.slice(3);
const scripted = new OpenAI({ apiKey: 'test', baseURL: `http://127.0.0.1:${scriptedPort}/v1`, maxRetries: 0 });
const lanes = new OpenAI({ apiKey: 'test', baseURL: `http://127.0.0.1:${lanesPort}/v1`, maxRetries: 0 });
const user = (text) => [{ role: 'user', content: text }];
const SCRIPT = 'Hello from the tiny model!';

async function waitForFile(name, ms = 20000) {
  const file = path.join(handshake, name);
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (fs.existsSync(file)) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`no ${name} from the test within ${ms} ms`);
}

const cases = {
  async models() {
    const list = await scripted.models.list();
    assert.deepEqual(list.data.map((m) => m.id), ['scripted']);
  },
  async chat_plain() {
    const r = await scripted.chat.completions.create({
      model: 'scripted', messages: user('Say hello'), temperature: 0, max_tokens: 32,
    });
    assert.equal(r.object, 'chat.completion');
    assert.equal(r.choices[0].message.content, SCRIPT);
    assert.equal(r.choices[0].finish_reason, 'stop');
    assert.ok(r.usage.prompt_tokens > 5, JSON.stringify(r.usage));
    assert.equal(r.usage.completion_tokens, 8);
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
  },
  async chat_stream() {
    const stream = await scripted.chat.completions.create({
      model: 'scripted', messages: user('Say hello'), temperature: 0, stream: true,
      stream_options: { include_usage: true },
    });
    let text = '';
    let usage = null;
    let finish = null;
    let chunks = 0;
    for await (const chunk of stream) {
      if (chunk.usage) usage = chunk.usage;
      for (const c of chunk.choices) {
        if (c.delta.content) { text += c.delta.content; chunks += 1; }
        if (c.finish_reason) finish = c.finish_reason;
      }
    }
    assert.equal(text, SCRIPT);  // the template's parser trims it, as in the collected answer
    assert.ok(chunks > 1, `the text came in ${chunks} chunk(s)`);
    assert.equal(finish, 'stop');
    assert.ok(usage && usage.completion_tokens === 8, JSON.stringify(usage));
  },
  async completion() {
    const args = { model: 'scripted', prompt: 'Once upon a time', max_tokens: 12, temperature: 0 };
    const r = await scripted.completions.create(args);
    assert.equal(r.object, 'text_completion');
    assert.ok(['stop', 'length'].includes(r.choices[0].finish_reason), r.choices[0].finish_reason);
    assert.ok(r.usage.completion_tokens >= 1 && r.usage.completion_tokens <= 12, JSON.stringify(r.usage));
    // The same prompt streamed greedily gives the same text.
    const stream = await scripted.completions.create({ ...args, stream: true });
    let text = '';
    for await (const chunk of stream) for (const c of chunk.choices) text += c.text || '';
    assert.equal(text, r.choices[0].text);
  },
  async queued_then_served_and_429_beyond_the_queue() {
    // Both lanes are held by the test: these two wait in the queue.
    const ask = () => lanes.chat.completions.create({
      model: 'lanes', messages: user('hi'), temperature: 0, max_tokens: 4,
    });
    const queued = [ask(), ask()];
    await waitForFile('queued');
    let refused = null;
    try {
      await ask();
    } catch (err) {
      refused = err;
    }
    assert.ok(refused instanceof sdk.RateLimitError, `expected a 429, got ${refused}`);
    assert.equal(refused.status, 429);
    assert.equal(refused.headers.get('retry-after'), '1');
    assert.match(refused.error.message, /queue is full/);
    fs.writeFileSync(path.join(handshake, 'release'), '');
    const served = await Promise.all(queued);
    for (const r of served) assert.ok(r.usage.completion_tokens >= 1, JSON.stringify(r.usage));
  },
  async disconnect_mid_stream() {
    const stream = await lanes.chat.completions.create({
      model: 'lanes', messages: user('tell a long story'), temperature: 0, max_tokens: 3000,
      stream: true, ignore_eos: true,
    });
    for await (const chunk of stream) {
      if (chunk.choices.length && chunk.choices[0].delta.content) break;  // leaves the stream
    }
    stream.controller.abort();
    fs.writeFileSync(path.join(handshake, 'disconnected'), '');
  },
  async malformed_requests() {
    const url = `http://127.0.0.1:${lanesPort}/v1/chat/completions`;
    const broken = await fetch(url, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"model": "lanes", ',
    });
    assert.equal(broken.status, 400);
    const body = await broken.json();
    assert.equal(body.error.type, 'invalid_request_error');
    await assert.rejects(
      lanes.chat.completions.create({ model: 'lanes', messages: [] }),
      (err) => err.status === 400);
    await assert.rejects(
      lanes.chat.completions.create({ model: 'other-model', messages: user('x') }),
      (err) => err.status === 404 || err.status === 400);
    // And the server still serves.
    const r = await lanes.chat.completions.create({ model: 'lanes', messages: user('x'), max_tokens: 2 });
    assert.equal(r.choices.length, 1);
  },
};

// The case runner the router's own SDK tests use.
require(path.join(__dirname, '..', '..', '..', 'inference-api', 'tests', 'sdk', 'run_cases.cjs'))(cases);
