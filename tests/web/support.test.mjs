// What the browser tests' helpers leave behind when a test file ends: a
// real node process loads support.mjs, makes a scratch folder, starts a
// real child process and then ends in each of the ways a test file can. Its
// temporary directory is one of this test's own, which must be empty
// afterwards, and the child must be gone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { Eventually } from './support.mjs';

const kSupport = new URL('./support.mjs', import.meta.url).href;

// The script's ending, after it has printed its scratch folder and its
// child's pid: `end` is the code that ends it, with the child still running
// unless it says otherwise.
const kEndings = [
  { name: 'its parts ended and its folder removed by the test',
    end: 'await Stop(child); RemoveScratchDir(dir);', code: 0 },
  { name: 'process.exit()', end: 'process.exit(0);', code: 0 },
  { name: 'an exception nobody catches', end: 'throw new Error("thrown on purpose");', code: 1 },
  { name: 'a rejection nobody catches', end: 'await Promise.reject(new Error("rejected on purpose"));', code: 1 },
  { name: 'SIGTERM (a run interrupted)', end: 'process.kill(process.pid, "SIGTERM");', code: 1 },
  { name: 'SIGINT (Ctrl+C)', end: 'process.kill(process.pid, "SIGINT");', code: 1 },
];

function Alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie is dead too: only its parent's wait is missing.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

// Each ending in a node process of its own, side by side: loading
// playwright-core takes a busy machine seconds.
test('what a test file leaves behind', { concurrency: true }, async (t) => {
  await Promise.all(kEndings.map((ending) => t.test(
      `the scratch folder and the started processes are gone after ${ending.name}`, async () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'paddleball-support-test-'));
    try {
      const script = `
        import fs from 'node:fs';
        import path from 'node:path';
        import { RemoveScratchDir, ScratchDir, Start, Stop } from ${JSON.stringify(kSupport)};
        const dir = ScratchDir('cleanup');
        fs.mkdirSync(path.join(dir, 'store'));
        fs.writeFileSync(path.join(dir, 'store', 'data'), 'x'.repeat(100000));
        const child = Start(['sleep', '600'], { log: path.join(dir, 'sleep.log') });
        console.log(JSON.stringify({ dir, pid: child.pid }));
        ${ending.end}
      `;
      const node = spawn(process.execPath, ['--input-type=module', '-e', script], {
        env: { ...process.env, TMPDIR: tmp },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let out = '', err = '';
      node.stdout.on('data', (chunk) => { out += chunk; });
      node.stderr.on('data', (chunk) => { err += chunk; });
      const [code] = await once(node, 'exit');
      assert.equal(code, ending.code, `its exit status; its standard error: ${err}`);
      const { dir, pid } = JSON.parse(out.trim().split('\n')[0]);
      assert.equal(path.dirname(dir), tmp, 'the scratch folder was made in TMPDIR');
      assert.equal(await Eventually(() => !Alive(pid), 5000), true, `the child ${pid} is gone`);
      assert.deepEqual(fs.readdirSync(tmp), [], 'nothing is left in TMPDIR');
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  })));
});
