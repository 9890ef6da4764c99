// The public OpenAI SDK against our inference router: node openai_client.cjs <sdk-cache> <port>.
// Prints "ok <case>" per passing case; the first failure ends the run with its reason.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const sdk = require(path.join(process.argv[2], 'node_modules', 'openai'));
const OpenAI = sdk.default;
const port = process.argv[3];
const client = new OpenAI({ apiKey: 'test', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
const user = (text) => [{ role: 'user', content: text }];
const TEXT = 'Hello from the scripted backend.';

async function expectError(promise, Type, status, messagePrefix) {
  try {
    await promise;
  } catch (err) {
    assert.ok(err instanceof Type, `expected ${Type.name}, got ${err && err.constructor.name}: ${err}`);
    assert.equal(err.status, status);
    if (messagePrefix !== undefined) {
      assert.ok(err.error && typeof err.error.message === 'string', JSON.stringify(err.error));
      assert.ok(err.error.message.startsWith(messagePrefix), err.error.message);
    }
    return err;
  }
  assert.fail('expected an error');
}

const cases = {
  async chat_plain() {
    const r = await client.chat.completions.create({ model: 'plain', messages: user('say hi') });
    assert.equal(r.object, 'chat.completion');
    assert.equal(r.choices[0].message.content, TEXT);
    assert.equal(r.choices[0].finish_reason, 'stop');
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
  },
  async chat_stream_with_usage() {
    const stream = await client.chat.completions.create({
      model: 'plain', messages: user('say hi'), stream: true, stream_options: { include_usage: true },
    });
    let text = '';
    let usage = null;
    let finish = null;
    let first = true;
    for await (const chunk of stream) {
      if (first) assert.equal(chunk.choices[0].delta.role, 'assistant');
      first = false;
      if (chunk.usage) usage = chunk.usage;
      for (const c of chunk.choices) {
        if (c.delta.content) text += c.delta.content;
        if (c.finish_reason) finish = c.finish_reason;
      }
    }
    assert.equal(text, TEXT);
    assert.equal(finish, 'stop');
    assert.ok(usage && usage.prompt_tokens === 2, JSON.stringify(usage));
  },
  async chat_stream_without_usage() {
    const stream = await client.chat.completions.create({ model: 'plain', messages: user('x'), stream: true });
    for await (const chunk of stream) assert.ok(!chunk.usage, JSON.stringify(chunk));
  },
  async stop_sequences() {
    const r = await client.chat.completions.create({ model: 'stop-model', messages: user('x'), stop: ['END', 'STOP'] });
    assert.equal(r.choices[0].finish_reason, 'stop');
  },
  async tool_call() {
    const tools = [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object' } } }];
    const r = await client.chat.completions.create({ model: 'tools', messages: user('weather?'), tools });
    assert.equal(r.choices[0].finish_reason, 'tool_calls');
    const call = r.choices[0].message.tool_calls[0];
    assert.equal(call.id, 'call_1');
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
    const stream = await client.chat.completions.create({ model: 'tools', messages: user('weather?'), tools, stream: true });
    const calls = {};
    let finish = null;
    for await (const chunk of stream) {
      for (const c of chunk.choices) {
        for (const t of c.delta.tool_calls || []) {
          calls[t.index] = calls[t.index] || { id: '', name: '', args: '' };
          if (t.id) calls[t.index].id += t.id;
          if (t.function && t.function.name) calls[t.index].name += t.function.name;
          if (t.function && t.function.arguments) calls[t.index].args += t.function.arguments;
        }
        if (c.finish_reason) finish = c.finish_reason;
      }
    }
    assert.equal(finish, 'tool_calls');
    assert.equal(calls[0].name, 'get_weather');
    assert.deepEqual(JSON.parse(calls[0].args), { city: 'Oslo' });
  },
  async completions() {
    const r = await client.completions.create({ model: 'plain', prompt: 'once upon' });
    assert.equal(r.choices[0].text, TEXT);
    const stream = await client.completions.create({ model: 'plain', prompt: 'once', stream: true });
    let text = '';
    for await (const chunk of stream) for (const c of chunk.choices) text += c.text;
    assert.equal(text, TEXT);
  },
  async models() {
    const ids = [];
    for await (const m of client.models.list()) ids.push(m.id);
    assert.ok(ids.includes('plain') && ids.includes('tools'), ids.join(','));
  },
  async error_envelopes() {
    const bad = new OpenAI({
      apiKey: 'test', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0,
      fetch: (url, init) => fetch(url, { ...init, body: '{"model":' }),
    });
    await expectError(bad.chat.completions.create({ model: 'plain', messages: user('x') }),
      sdk.BadRequestError, 400, 'invalid JSON request body: Failed to parse the request body as JSON: ');
    const err = await expectError(client.chat.completions.create({ model: 'plain', messages: [{ role: 1, content: 'x' }] }),
      sdk.BadRequestError, 400, 'invalid JSON request body: Failed to deserialize the JSON body into the target type: messages[0].role');
    assert.equal(err.code, 'invalid_value');
    assert.equal(err.type, 'invalid_request_error');
    await expectError(client.chat.completions.create({ model: 'plain', messages: user('x'.repeat(300 * 1024)) }),
      sdk.APIError, 413, 'request body too large: ');
    await expectError(client.get('/nowhere'), sdk.NotFoundError, 404, 'route not found: /v1/nowhere');
    await expectError(client.chat.completions.create({ model: 'fail-429', messages: user('x') }),
      sdk.RateLimitError, 429, 'slow down');
    await expectError(client.chat.completions.create({ model: 'fail-503', messages: user('x') }),
      sdk.InternalServerError, 503, 'warming up');
    await expectError(client.chat.completions.create({ model: 'fail-429', messages: user('x'), stream: true }),
      sdk.RateLimitError, 429, 'slow down');
    await expectError(client.completions.create({ model: 'plain', prompt: 'x', n: 0 }),
      sdk.BadRequestError, 400, 'n must be greater than zero');
  },
  async responses() {
    const r = await client.responses.create({ model: 'plain', input: 'say hi', instructions: 'Be brief.' });
    assert.equal(r.object, 'response');
    assert.equal(r.status, 'completed');
    assert.equal(r.output_text, TEXT);
    const stream = await client.responses.create({ model: 'plain', input: 'say hi', stream: true });
    const types = [];
    let text = '';
    let completed = null;
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') completed = event.response;
    }
    assert.equal(types[0], 'response.created');
    assert.equal(types[types.length - 1], 'response.completed');
    assert.ok(types.includes('response.output_item.added') && types.includes('response.output_text.done'));
    assert.equal(text, TEXT);
    assert.equal(completed.output_text, TEXT);
  },
  async responses_tool_calls() {
    const tools = [{
      type: 'function', name: ' get_weather ', description: 'Weather of a city',
      parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    }];
    const first = await client.responses.create({ model: 'tools', input: 'weather in Oslo?', tools });
    const call = first.output.find((item) => item.type === 'function_call');
    assert.ok(call, JSON.stringify(first.output));
    assert.equal(call.name, 'get_weather');
    assert.equal(call.call_id, 'call_1');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Oslo' });
    // Streamed, the call arrives as an item with its arguments.
    const stream = await client.responses.create({ model: 'tools', input: 'again', tools, stream: true });
    let args = null;
    let done = null;
    for await (const event of stream) {
      if (event.type === 'response.function_call_arguments.done') args = event.arguments;
      if (event.type === 'response.output_item.done' && event.item.type === 'function_call') done = event.item;
    }
    assert.deepEqual(JSON.parse(args), { city: 'Oslo' });
    assert.equal(done.name, 'get_weather');
    // The result goes back with the call, chained to the first response.
    const second = await client.responses.create({
      model: 'chain', previous_response_id: first.id, tools,
      input: [
        { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
        { type: 'function_call_output', call_id: call.call_id, output: '{"celsius":3}' },
        { role: 'user', content: 'and tomorrow?' },
      ],
    });
    assert.equal(second.output_text, 'reply of chain');
    console.log(`previous ${first.id}`);
  },
  async decisions() {
    const body = {
      model: 'judge', input: [{ role: 'user', content: 'Buy cheap watches now!!!' }],
      questions: [
        { type: 'predicate', name: 'spam', instructions: 'Is this spam?' },
        { type: 'choice', instructions: 'Tone', choices: [{ value: 'calm' }, { value: true, description: 'loud' }] },
        { type: 'score', name: 'urgency', instructions: 'How urgent?', levels: [{ label: 'low' }, { label: 'high' }] },
      ],
    };
    const r = await client.post('/decisions', { body });
    assert.equal(r.model, 'judge');
    assert.deepEqual(r.answers.map((a) => [a.type, a.name]),
      [['predicate', 'spam'], ['choice', null], ['score', 'urgency']]);
    assert.equal(r.answers[1].choice, true);
    assert.deepEqual(r.answers[2].probabilities.map((p) => p.label), ['low', 'high']);
    assert.equal(r.usage.output_tokens_details.reasoning_tokens, 0);
    await expectError(client.post('/decisions', { body: { ...body, temperature: 0 } }),
      sdk.BadRequestError, 400, 'invalid JSON request body: ');
    await expectError(client.post('/decisions', { body: { ...body, questions: [] } }),
      sdk.BadRequestError, 400, 'Decisions needs a model and at least one question');
  },
  async concurrent_streams() {
    const models = ['echo-1', 'echo-2', 'echo-3', 'echo-4', 'echo-5'];
    const texts = await Promise.all(models.map(async (model) => {
      const stream = await client.chat.completions.create({ model, messages: user('x'), stream: true });
      let text = '';
      for await (const chunk of stream) {
        assert.equal(chunk.model, model);
        for (const c of chunk.choices) if (c.delta.content) text += c.delta.content;
      }
      return text;
    }));
    models.forEach((model, i) => assert.equal(texts[i], `reply of ${model}`));
  },
  async disconnect_mid_stream() {
    const stream = await client.chat.completions.create({ model: 'slow', messages: user('x'), stream: true });
    for await (const chunk of stream) {
      if (chunk.choices.length && chunk.choices[0].delta.content) break;  // leaves the stream
    }
    stream.controller.abort();
  },
};

require('./run_cases.cjs')(cases);
