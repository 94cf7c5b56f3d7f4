const { spawn } = require('child_process');
const child = spawn('/bin/sh', ['-c', process.env.INPUT_COMMAND || ''], {
  cwd: process.env.INPUT_CWD,
  stdio: 'inherit',
});
child.on('error', (err) => {
  console.error(err.message);
  process.exit(1);
});
child.on('exit', (code) => process.exit(code === null ? 1 : code));
