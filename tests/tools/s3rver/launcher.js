// Starts s3rver (an S3-compatible server) for the console's cloud storage tests:
//
//   node launcher.js --directory <folder> --bucket <name>
//
// Listens on 127.0.0.1 on a free port with signature mismatches refused, one configured bucket
// and s3rver's default account (access key S3RVER, secret S3RVER). Prints "S3RVER_PORT=<port>"
// once it listens, and stops when its standard input closes or on SIGTERM/SIGINT.
'use strict';

const S3rver = require('s3rver');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const directory = arg('--directory');
const bucket = arg('--bucket');
if (!directory || !bucket) {
  process.stderr.write('usage: node launcher.js --directory <folder> --bucket <name>\n');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  resetOnClose: true,
  allowMismatchedSignatures: false,
  vhostBuckets: false,
  configureBuckets: [{ name: bucket }],
});

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  server.close().then(() => process.exit(0), () => process.exit(0));
  setTimeout(() => process.exit(0), 3000).unref();
}

server.run().then(
  address => {
    process.stdout.write(`S3RVER_PORT=${address.port}\n`);
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  },
  err => {
    process.stderr.write(`s3rver did not start: ${err && err.message}\n`);
    process.exit(1);
  },
);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
