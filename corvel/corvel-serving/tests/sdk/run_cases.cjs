// Runs the cases of one client script in order: "ok <case>" for each that passes; the first
// failure ends the run with its reason and exit status 1.
'use strict';
module.exports = async function runCases(cases) {
  for (const [name, run] of Object.entries(cases)) {
    try {
      await run();
      console.log(`ok ${name}`);
    } catch (err) {
      console.error(`FAILED ${name}: ${(err && err.stack) || err}`);
      process.exit(1);
    }
  }
};
