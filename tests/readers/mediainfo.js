// MediaInfo's verdict on each file: it parses, and each track has the
// expected format, duration, picture size, audio layout and frame count (a
// cut-off row's: within bounds, and frames that fill its duration).
//   node mediainfo.js FILES_DIR
'use strict';

const {spawnSync} = require('child_process');
const {WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, CODECS, near, lengthProblem, videoFramesProblem, audioSeconds} =
  require('./cases');
const {judgeFiles} = require('./verdicts');

function judge(file, filePath) {
  const run = spawnSync('mediainfo', ['--Output=JSON', filePath], {encoding: 'utf8', timeout: 60000});
  if (run.error) throw new Error(`mediainfo could not be run (scripts/install-deps.sh installs it): ${run.error.message}`);
  if (run.status !== 0) return {problems: [`mediainfo exited with ${run.status}: ${run.stderr.trim()}`], details: ''};
  let tracks;
  try {
    tracks = JSON.parse(run.stdout).media.track;
  } catch (e) {
    return {problems: [`no JSON media description: ${e.message}`], details: run.stdout.slice(0, 200)};
  }

  const problems = [];
  const details = [];
  const number = (track, field) => (track[field] === undefined ? undefined : Number(track[field]));
  const general = tracks.find(t => t['@type'] === 'General');
  const generalLength = general && lengthProblem(file, number(general, 'Duration'));
  if (!general) problems.push('no General track');
  else if (generalLength) problems.push(`file Duration ${generalLength}`);

  for (const type of ['Video', 'Audio']) {
    const codec = type === 'Video' ? file.video : file.audio;
    const found = tracks.filter(t => t['@type'] === type);
    if (found.length !== (codec ? 1 : 0)) problems.push(`${found.length} ${type} tracks, expected ${codec ? 1 : 0}`);
    if (!codec || found.length !== 1) continue;
    const want = CODECS[codec];
    const t = found[0];
    const where = `${type} ${t.Format}`;
    if (t.Format !== want.mediainfo) problems.push(`${type} Format '${t.Format}', expected '${want.mediainfo}'`);
    const seconds = number(t, 'Duration');
    const length = lengthProblem(file, seconds, true);
    if (length) problems.push(`${where} Duration ${length}`);
    const frames = number(t, 'FrameCount');
    if (want.kind === 'video') {
      if (number(t, 'Width') !== WIDTH || number(t, 'Height') !== HEIGHT) {
        problems.push(`${where} is ${t.Width}x${t.Height}, expected ${WIDTH}x${HEIGHT}`);
      }
      const wrong = frames !== undefined && videoFramesProblem(file, frames, seconds);
      if (wrong) problems.push(`${where} FrameCount: ${wrong}`);
    } else {
      if (number(t, 'SamplingRate') !== SAMPLE_RATE) problems.push(`${where} SamplingRate ${t.SamplingRate}, expected ${SAMPLE_RATE}`);
      // Not reported for every Opus track (not for ffmpeg's).
      const channels = number(t, 'Channels');
      if (channels !== undefined && channels !== CHANNELS) problems.push(`${where} Channels ${t.Channels}, expected ${CHANNELS}`);
      // Audio frames depend on the encoder's priming and padding.
      const packets = audioSeconds(file, seconds) * want.packetsPerSecond;
      if (frames !== undefined && !near(frames, packets)) {
        problems.push(`${where} FrameCount ${frames}, expected ~${Math.round(packets)}`);
      }
    }
    details.push(`${where} ${Number(t.Duration).toFixed(3)} s${frames === undefined ? '' : ` ${frames} frames`}`);
  }
  const extra = tracks.filter(t => !['General', 'Video', 'Audio'].includes(t['@type']));
  if (extra.length > 0) details.push(`also ${extra.map(t => `${t['@type']} ${t.Format}`).join(', ')}`);
  return {problems, details: details.join(', ')};
}

judgeFiles({reader: 'MediaInfo', filesDir: process.argv[2], notGiven: () => null, judge})
  .then(code => process.exit(code));
