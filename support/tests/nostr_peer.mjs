// Peer side of the Nostr interoperability tests: answers one JSON request from stdin with the
// public nostr-tools package. Usage: node nostr_peer.mjs <folder holding node_modules>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const pure = require('nostr-tools/pure');
const nip19 = require('nostr-tools/nip19');
const nip44 = require('nostr-tools/nip44');
const { hexToBytes, bytesToHex } = require('nostr-tools/utils');

const req = JSON.parse(readFileSync(0, 'utf8'));
const out = {};
const attempt = (f) => {
  try {
    return f();
  } catch (e) {
    return null;
  }
};

if (req.events) {
  out.verified = req.events.map((e) => attempt(() => pure.verifyEvent({ ...e })));
  out.ids = req.events.map((e) => attempt(() => pure.getEventHash(e)));
}
if (req.sign) {
  out.signed = req.sign.map((t) =>
    pure.finalizeEvent(
      { created_at: t.created_at, kind: t.kind, tags: t.tags, content: t.content },
      hexToBytes(t.secret),
    ),
  );
}
if (req.keys) {
  out.keys = req.keys.map((s) => {
    const sk = hexToBytes(s);
    const pk = pure.getPublicKey(sk);
    return { pubkey: pk, npub: nip19.npubEncode(pk), nsec: nip19.nsecEncode(sk) };
  });
}
if (req.decode) {
  out.decoded = req.decode.map((t) =>
    attempt(() => {
      const d = nip19.decode(t);
      const data = d.data instanceof Uint8Array ? bytesToHex(d.data) : d.data;
      return { type: d.type, data };
    }),
  );
}
if (req.notes) out.notes = req.notes.map((id) => nip19.noteEncode(id));
if (req.nprofiles) out.nprofiles = req.nprofiles.map((p) => nip19.nprofileEncode(p));
if (req.conversation) {
  out.conversation = req.conversation.map((c) =>
    bytesToHex(nip44.v2.utils.getConversationKey(hexToBytes(c.secret), c.pubkey)),
  );
}
if (req.encrypt) {
  out.encrypted = req.encrypt.map((c) =>
    nip44.v2.encrypt(c.plaintext, hexToBytes(c.conversation), hexToBytes(c.nonce)),
  );
}
if (req.decrypt) {
  out.decrypted = req.decrypt.map((c) =>
    attempt(() => nip44.v2.decrypt(c.payload, hexToBytes(c.conversation))),
  );
}
if (req.padded) out.padded = req.padded.map((n) => nip44.v2.utils.calcPaddedLen(n));
process.stdout.write(JSON.stringify(out));
