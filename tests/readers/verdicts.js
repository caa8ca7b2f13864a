// The loop every reader shares: each file of cases.js in turn, judged by the
// reader, then one table of verdicts. References come first; a capmux row is
// judged only if each of its codecs is in a reference the reader accepted.
'use strict';

const fs = require('fs');
const path = require('path');
const {FILES, codecsOf, referencesOf} = require('./cases');

// reader: name for the table; filesDir: make_files.js's OUT;
// notGiven(file): why the reader does not take this row, or null;
// judge(file, filePath): {problems: [...], details: '...'}.
async function judgeFiles({reader, filesDir, notGiven, judge}) {
  const manifest = JSON.parse(fs.readFileSync(path.join(filesDir, 'manifest.json'), 'utf8'));
  const rows = [];
  const refused = new Set();
  const counts = {accepted: 0, refused: 0, skipped: 0, 'not given': 0};
  const add = (file, verdict, text, failed) => {
    rows.push({name: file.name, verdict, text});
    if (failed && file.maker === 'ffmpeg') refused.add(file.name);
  };

  for (const file of FILES) {
    const entry = manifest[file.name];
    const reason = notGiven(file);
    if (!entry) {
      add(file, 'FAIL', 'not in the manifest: make_files.js ran with another table', true);
    } else if (entry.skip) {
      add(file, 'skipped', entry.skip, false);
    } else if (reason) {
      add(file, 'not given', reason, false);
    } else if (entry.error) {
      add(file, 'FAIL', `not made: ${entry.error}`, true);
    } else {
      // Each codec must be in some reference the reader accepted.
      const unshown = codecsOf(file).filter(codec => {
        const refs = referencesOf(file).filter(r => codecsOf(r).includes(codec) && !notGiven(r));
        return refs.length > 0 && refs.every(r => refused.has(r.name));
      });
      if (file.maker === 'capmux' && unshown.length > 0) {
        add(file, 'FAIL', `not judged: the reader refused every reference with ${unshown.join(', ')}`, true);
        continue;
      }
      let result;
      try {
        result = await judge(file, entry.path);
      } catch (e) {
        result = {problems: [`the reader threw: ${e && e.stack ? e.stack : e}`], details: ''};
      }
      if (result.problems.length === 0) {
        add(file, 'ok', result.details, false);
      } else {
        const blame = file.maker === 'ffmpeg' ? 'reference refused, so the harness is broken: ' : '';
        add(file, 'FAIL', blame + result.problems.join('; ') + (result.details ? ` [${result.details}]` : ''), true);
      }
    }
  }

  console.log(`${reader}:`);
  for (const row of rows) {
    console.log(`  ${row.name.padEnd(26)} ${row.verdict.padEnd(9)} ${row.text}`);
    if (row.verdict === 'ok') counts.accepted++;
    else if (row.verdict === 'FAIL') counts.refused++;
    else counts[row.verdict]++;
  }
  console.log(`${reader}: ${counts.accepted} files accepted, ${counts.refused} refused, ` +
    `${counts.skipped} skipped, ${counts['not given']} not given`);
  return counts.refused === 0 ? 0 : 1;
}

module.exports = {judgeFiles};
