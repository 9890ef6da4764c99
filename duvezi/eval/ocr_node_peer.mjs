// Peer system of the OCR evaluation: the npm package @gutenye/ocr-node (PP-OCR v4 models on
// onnxruntime), test-only. Prints one JSON line per image: {"image", "ms", "lines"}.
//   node ocr_node_peer.mjs <package dir holding node_modules> IMAGE...
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [dir, ...images] = process.argv.slice(2);
const entry = path.join(dir, 'node_modules', '@gutenye', 'ocr-node', 'build', 'index.js');
const {default: Ocr} = await import(pathToFileURL(entry).href);
const ocr = await Ocr.create();
for (const image of images) {
  const t0 = process.hrtime.bigint();
  const lines = await ocr.detect(image);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  process.stdout.write(JSON.stringify({image, ms, lines: lines.map((l) => l.text)}) + '\n');
}
