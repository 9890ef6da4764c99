// The realtime transcription socket driven with the `ws` package and the documented client
// events: node realtime_client.cjs <ws-cache> <port>, where <ws-cache>/node_modules holds `ws`.
// (The OpenAI SDK's own realtime client always dials wss://, which a plain loopback listener
// does not speak.)
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const WebSocket = require(path.join(process.argv[2], 'node_modules', 'ws'));
const port = process.argv[3];
const TEXT = 'reply of rt';

// A socket whose server events can be awaited in order.
function open(query) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/realtime${query}`);
  const events = [];
  let wake = null;
  let cursor = 0;
  ws.on('message', (data) => {
    events.push(JSON.parse(data.toString()));
    if (wake) wake();
  });
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('error', reject);
  });
  // The next event of `type` (skipping others); fails after two seconds.
  ws.next = async (type) => {
    const deadline = Date.now() + 2000;
    for (;;) {
      while (cursor < events.length) {
        const event = events[cursor++];
        if (event.type === type) return event;
      }
      if (Date.now() > deadline) assert.fail(`no ${type} event; got ${JSON.stringify(events)}`);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 50);
      });
    }
  };
  ws.event = (event) => ws.send(JSON.stringify(event));
  return ws;
}

const pcm = (bytes) => Buffer.alloc(bytes, 1);
let socket = null;

const cases = {
  async transcription_session() {
    socket = open('?model=rt');
    await socket.opened;
    const created = await socket.next('transcription_session.created');
    assert.equal(created.session.input_audio_transcription.model, 'rt');
    socket.event({
      type: 'session.update',
      session: {
        type: 'transcription',
        audio: { input: { format: { type: 'audio/pcm', rate: 24000 }, transcription: { model: 'rt', language: 'en' } } },
      },
    });
    const updated = await socket.next('session.updated');
    assert.equal(updated.session.audio.input.transcription.language, 'en');
    // An odd split of the audio: the carried byte joins the next chunk.
    socket.event({ type: 'input_audio_buffer.append', audio: pcm(4801).toString('base64') });
    socket.event({ type: 'input_audio_buffer.append', audio: pcm(4799).toString('base64') });
    socket.event({ type: 'input_audio_buffer.commit' });
    await socket.next('input_audio_buffer.speech_started');
    const committed = await socket.next('input_audio_buffer.committed');
    assert.equal(committed.previous_item_id, null);
    let deltas = '';
    for (;;) {
      const delta = await socket.next('conversation.item.input_audio_transcription.delta');
      deltas += delta.delta;
      if (deltas.length >= TEXT.length) break;
    }
    const completed = await socket.next('conversation.item.input_audio_transcription.completed');
    assert.equal(completed.item_id, committed.item_id);
    assert.equal(completed.transcript, TEXT);
    assert.equal(deltas, TEXT);
  },
  async malformed_events() {
    const expectError = async (send, prefix) => {
      send();
      const error = await socket.next('error');
      assert.equal(error.error.type, 'invalid_request_error');
      assert.ok(error.error.message.startsWith(prefix), error.error.message);
    };
    await expectError(() => socket.send('{oops'), 'invalid JSON: ');
    await expectError(() => socket.event({ type: 'response.create' }), 'unsupported client event type "response.create"');
    await expectError(() => socket.event({ type: 'input_audio_buffer.append', audio: 'abc' }), 'audio is not base64: ');
    await expectError(() => socket.event({ type: 'input_audio_buffer.append' }), 'append needs base64 `audio`');
    await expectError(() => socket.event({ type: 'session.update', session: { audio: { input: { transcription: { model: 'other' } } } } }),
      'the model cannot change once audio has arrived');
    // The socket still serves.
    socket.event({ type: 'input_audio_buffer.clear' });
    await socket.next('input_audio_buffer.cleared');
    socket.close();
    await socket.closed;
  },
  async oversized_frame() {
    const ws = open('?model=rt');
    await ws.opened;
    await ws.next('transcription_session.created');
    ws.send(pcm(1024 * 1024 + 1));
    const code = await ws.closed;
    assert.equal(code, 1009);
  },
  async closed_mid_session() {
    const ws = open('?model=rt');
    await ws.opened;
    await ws.next('transcription_session.created');
    ws.send(pcm(3200));
    await ws.next('input_audio_buffer.speech_started');
    ws.terminate();  // no close frame: the connection just goes away
    await ws.closed;
  },
};

require('./run_cases.cjs')(cases);
