// Makes every file of cases.js into OUT (references with the ffmpeg CLI,
// the rest with `capmux record`) and writes OUT/manifest.json, which tells
// the readers where each file is, or why it was skipped or could not be made.
//   node make_files.js CAPMUX OUT
// Fails only when a reference cannot be made: without it no reader can be
// judged. A capmux row that fails is left to the readers to report.
'use strict';

const fs = require('fs');
const path = require('path');
const {spawnSync} = require('child_process');
const {SECONDS, FPS, WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, FILES} = require('./cases');

const [capmux, out] = process.argv.slice(2);
if (!capmux || !out) {
  console.error('usage: node make_files.js CAPMUX OUT');
  process.exit(2);
}

const FFMPEG_VIDEO = {
  h264: ['-c:v', 'libx264', '-preset', 'veryfast'],
  hevc: ['-c:v', 'libx265', '-preset', 'fast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'],
  av1: ['-c:v', 'libsvtav1', '-preset', '10'],
};
const FFMPEG_AUDIO = {
  aac: ['-c:a', 'aac'],
  opus: ['-c:a', 'libopus'],
  pcm: ['-c:a', 'pcm_s16le'],
};

function ffmpegArgs(file, dest) {
  const args = ['-nostdin', '-v', 'error', '-y'];
  if (file.video) args.push('-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=${FPS}`);
  args.push('-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=${SAMPLE_RATE}`, '-t', String(SECONDS));
  if (file.video) args.push(...FFMPEG_VIDEO[file.video], '-pix_fmt', 'yuv420p');
  args.push(...FFMPEG_AUDIO[file.audio], '-ar', String(SAMPLE_RATE), '-ac', String(CHANNELS));
  args.push(dest);
  return args;
}

function lastLine(text) {
  const lines = String(text || '').trim().split('\n');
  return lines[lines.length - 1];
}

fs.rmSync(out, {recursive: true, force: true});
fs.mkdirSync(out, {recursive: true});
const manifest = {};
let referenceFailed = false;

for (const file of FILES) {
  const dest = path.join(out, `${file.name}.${file.ext || 'mp4'}`);
  const entry = {path: dest};
  manifest[file.name] = entry;
  const started = Date.now();
  if (file.maker === 'ffmpeg') {
    // SVT-AV1 prints its configuration unless told to log errors only.
    const run = spawnSync('ffmpeg', ffmpegArgs(file, dest), {encoding: 'utf8', env: {...process.env, SVT_LOG: '1'}});
    if (run.error || run.status !== 0) {
      entry.error = `ffmpeg failed: ${run.error ? run.error.message : lastLine(run.stderr)}`;
      referenceFailed = true;
    }
  } else {
    const common = ['record', dest, '--seconds', String(SECONDS), '--size', `${WIDTH}x${HEIGHT}`, '--fps', String(FPS)];
    const codecs = ['--video', file.video, '--audio', file.audio];
    // A usage error about the codec options: this build of the tool does not
    // offer them yet, which is no fault of the files.
    const notOffered = r => r.status === 2 && /--(video|audio) must be|unknown option --(video|audio)/.test(lastLine(r.stderr));
    let run = spawnSync(capmux, [...common, ...codecs], {encoding: 'utf8'});
    // Its defaults, H.264 and AAC, need no options.
    if (notOffered(run) && file.video === 'h264' && file.audio === 'aac') run = spawnSync(capmux, common, {encoding: 'utf8'});
    const err = lastLine(run.stderr);
    if (run.error) {
      entry.error = `capmux could not be run: ${run.error.message}`;
    } else if (notOffered(run)) {
      entry.skip = `capmux record cannot make ${file.video} + ${file.audio} yet (${err})`;
    } else if (run.status !== 0) {
      entry.error = `capmux record exited with ${run.status}: ${err}`;
    }
  }
  if (!entry.skip && !entry.error && !fs.existsSync(dest)) entry.error = 'no file was written';
  const state = entry.skip ? `skipped: ${entry.skip}` : entry.error ? `FAILED: ${entry.error}` : 'made';
  console.log(`${file.name.padEnd(18)} ${state} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
}

fs.writeFileSync(path.join(out, 'manifest.json'), JSON.stringify(manifest, null, 2));
process.exit(referenceFailed ? 1 : 0);
