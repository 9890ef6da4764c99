// The public Anthropic SDK against our inference router: node anthropic_client.cjs <sdk-cache>
// <port>. Prints "ok <case>" per passing case; the first failure ends the run with its reason.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const sdk = require(path.join(process.argv[2], 'node_modules', '@anthropic-ai', 'sdk'));
const Anthropic = sdk.default;
const port = process.argv[3];
const client = new Anthropic({ apiKey: 'test', baseURL: `http://127.0.0.1:${port}`, maxRetries: 0 });
const user = (text) => [{ role: 'user', content: text }];
const TEXT = 'Hello from the scripted backend.';
const WEATHER = [{ name: 'get_weather', description: 'Weather of a city', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }];

async function expectError(promise, Type, status, type, messagePrefix) {
  try {
    await promise;
  } catch (err) {
    assert.ok(err instanceof Type, `expected ${Type.name}, got ${err && err.constructor.name}: ${err}`);
    if (status !== undefined) assert.equal(err.status, status);
    const body = err.error;
    assert.equal(body.type, 'error', JSON.stringify(body));
    assert.equal(body.error.type, type);
    assert.ok(body.error.message.startsWith(messagePrefix), body.error.message);
    return err;
  }
  assert.fail('expected an error');
}

const cases = {
  async message_plain() {
    const m = await client.messages.create({ model: 'plain', max_tokens: 64, messages: user('say hi'), system: 'Be brief.' });
    assert.equal(m.type, 'message');
    assert.equal(m.role, 'assistant');
    assert.equal(m.content[0].type, 'text');
    assert.equal(m.content[0].text, TEXT);
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.stop_sequence, null);
    assert.ok(m.usage.input_tokens > 0 && m.usage.output_tokens > 0, JSON.stringify(m.usage));
  },
  async message_stream_events() {
    const stream = client.messages.stream({ model: 'plain', max_tokens: 64, messages: user('say hi') });
    const types = [];
    let text = '';
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
    }
    const final = await stream.finalMessage();
    assert.equal(text, TEXT);
    assert.equal(final.content[0].text, TEXT);
    assert.equal(final.stop_reason, 'end_turn');
    assert.equal(types[0], 'message_start');
    assert.equal(types[types.length - 1], 'message_stop');
    for (const t of ['content_block_start', 'content_block_delta', 'content_block_stop', 'message_delta'])
      assert.ok(types.includes(t), `${t} in ${types.join(',')}`);
    assert.ok(final.usage.output_tokens > 0);
  },
  async tool_use() {
    const m = await client.messages.create({ model: 'tools', max_tokens: 64, messages: user('weather?'), tools: WEATHER });
    assert.equal(m.stop_reason, 'tool_use');
    const use = m.content.find((b) => b.type === 'tool_use');
    assert.ok(use, JSON.stringify(m.content));
    assert.equal(use.id, 'call_1');
    assert.equal(use.name, 'get_weather');
    assert.deepEqual(use.input, { city: 'Oslo' });
    const stream = client.messages.stream({ model: 'tools', max_tokens: 64, messages: user('weather?'), tools: WEATHER });
    const deltas = [];
    for await (const event of stream)
      if (event.type === 'content_block_delta') deltas.push(event.delta.type);
    const final = await stream.finalMessage();
    assert.ok(deltas.includes('input_json_delta'), deltas.join(','));
    const streamed = final.content.find((b) => b.type === 'tool_use');
    assert.deepEqual(streamed.input, { city: 'Oslo' });
    assert.equal(final.stop_reason, 'tool_use');
    // The tool result goes back as a user message.
    const next = await client.messages.create({
      model: 'plain', max_tokens: 64, tools: WEATHER,
      messages: [
        { role: 'user', content: 'weather?' },
        { role: 'assistant', content: [{ type: 'tool_use', id: 'call_1', name: 'get_weather', input: { city: 'Oslo' } }] },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_1', content: 'sunny' }] },
      ],
    });
    assert.equal(next.content[0].text, TEXT);
  },
  async count_tokens() {
    const r = await client.messages.countTokens({ model: 'plain', messages: user('one two three four') });
    assert.equal(r.input_tokens, 4);
  },
  async errors() {
    await expectError(client.messages.create({ model: 'plain', max_tokens: 0, messages: user('x') }),
      sdk.BadRequestError, 400, 'invalid_request_error', 'max_tokens must be positive');
    await expectError(client.messages.create({ model: 'plain', max_tokens: 5, messages: [{ role: 'robot', content: 'x' }] }),
      sdk.BadRequestError, 400, 'invalid_request_error', 'messages[0]: role must be `user` or `assistant`, got `robot`');
    await expectError(client.messages.create({ model: 'fail-429', max_tokens: 5, messages: user('x') }),
      sdk.RateLimitError, 429, 'rate_limit_error', 'slow down');
    await expectError(client.messages.create({ model: 'fail-503', max_tokens: 5, messages: user('x') }),
      sdk.InternalServerError, 503, 'overloaded_error', 'warming up');
    await expectError(client.messages.create({ model: 'fail-429', max_tokens: 5, messages: user('x'), stream: true }),
      sdk.RateLimitError, 429, 'rate_limit_error', 'slow down');
    await expectError(client.get('/v1/messages/batches/x'), sdk.NotFoundError, 404, 'not_found_error', 'route not found');
    // Bodies the server cannot read: malformed JSON, a member of the wrong type, too large.
    const bad = new Anthropic({
      apiKey: 'test', baseURL: `http://127.0.0.1:${port}`, maxRetries: 0,
      fetch: (url, init) => fetch(url, { ...init, body: '{"model":' }),
    });
    await expectError(bad.messages.create({ model: 'plain', max_tokens: 5, messages: user('x') }),
      sdk.BadRequestError, 400, 'invalid_request_error', 'invalid JSON request body: Failed to parse the request body as JSON: ');
    await expectError(client.messages.create({ model: 'plain', max_tokens: 'five', messages: user('x') }),
      sdk.BadRequestError, 400, 'invalid_request_error',
      'invalid JSON request body: Failed to deserialize the JSON body into the target type: max_tokens');
    await expectError(client.messages.create({ model: 'plain', max_tokens: 5, messages: user('x'.repeat(300 * 1024)) }),
      sdk.APIError, 413, 'api_error', 'request body too large: ');
    await expectError(client.messages.countTokens({ model: 'plain', messages: [] }),
      sdk.BadRequestError, 400, 'invalid_request_error', 'messages: at least one message is required');
    // An error inside the stream arrives as its error event.
    const stream = client.messages.stream({ model: 'stream-error', max_tokens: 5, messages: user('x') });
    await assert.rejects(async () => { for await (const _ of stream) { /* drain */ } }, (err) => {
      assert.ok(err instanceof sdk.APIError, String(err));
      assert.match(String(err.message), /lane lost/);
      return true;
    });
  },
  async concurrent_streams() {
    const models = ['echo-1', 'echo-2', 'echo-3', 'echo-4', 'echo-5'];
    const texts = await Promise.all(models.map(async (model) => {
      const stream = client.messages.stream({ model, max_tokens: 64, messages: user('x') });
      let text = '';
      for await (const event of stream) {
        if (event.type === 'message_start') assert.equal(event.message.model, model);
        if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
      }
      const final = await stream.finalMessage();
      assert.equal(final.content[0].text, text);
      return text;
    }));
    models.forEach((model, i) => assert.equal(texts[i], `reply of ${model}`));
  },
  async disconnect_mid_stream() {
    const stream = await client.messages.create({ model: 'slow', max_tokens: 64, messages: user('x'), stream: true });
    for await (const event of stream) {
      if (event.type === 'content_block_delta') break;  // leaves the stream
    }
    stream.controller.abort();
  },
};

require('./run_cases.cjs')(cases);
