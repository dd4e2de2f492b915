// Starts the S3 protocol test server on 127.0.0.1 (a free port) with one bucket, and writes
// its port to PORT_FILE once it listens. It checks SigV4 signatures (not payload hashes).
// Run node with --openssl-legacy-provider: its listing continuation tokens use DES, which
// OpenSSL 3 leaves out otherwise, and a listing past 1000 keys fails.
//   node s3rver.js NODE_MODULES DATA_DIR BUCKET PORT_FILE
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const [modules, directory, bucket, portFile] = process.argv.slice(2)
const S3rver = require(path.resolve(modules, '@20minutes/s3rver'))

new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory,
  silent: true,
  configureBuckets: [{ name: bucket }],
})
  .run()
  .then(({ port }) => {
    fs.writeFileSync(portFile + '.tmp', String(port))
    fs.renameSync(portFile + '.tmp', portFile)
  })
  .catch((error) => {
    console.error(error)
    process.exit(1)
  })
process.on('SIGTERM', () => process.exit(0))
