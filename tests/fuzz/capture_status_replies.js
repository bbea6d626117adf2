// Writes real status replies of minecraft-protocol's server into corpus/status_reply/: the raw
// bytes a game answers to our status request (length, packet id, JSON), for a plain world and
// for worlds with a text component, players and an icon. Run with node.
const net = require('net')
const fs = require('fs')
const path = require('path')
// Resolved from tests/node, where the tests' copy of minecraft-protocol is installed.
const mc = require(require.resolve('minecraft-protocol', { paths: [path.join(__dirname, '..', 'node')] }))

const out = path.join(__dirname, 'corpus', 'status_reply')
fs.mkdirSync(out, { recursive: true })
// A 1x1 PNG, the smallest icon a world can carry.
const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c63f8ffff3f0005fe02fea7d6a5c90000000049454e44ae426082', 'hex')
const worlds = {
  plain: (r) => r,
  'text-component': (r) => ({ ...r, description: { text: '', extra: [{ text: '§6金色', bold: true }, { text: ' world', color: 'aqua' }] } }),
  'players-and-icon': (r) => ({
    ...r,
    players: { max: 8, online: 2, sample: [{ name: 'Steve', id: '8667ba71-b85a-4004-af54-457a9734eed7' }, { name: 'Alex', id: 'ec561538-f3fd-461d-aff5-086b22154bce' }] },
    favicon: 'data:image/png;base64,' + png.toString('base64')
  }),
  'markup-in-motd': (r) => ({ ...r, description: '<img src=x onerror=alert(1)>' })
}

function varint (n) {
  const bytes = []
  do { let b = n & 0x7f; n >>>= 7; if (n) b |= 0x80; bytes.push(b) } while (n)
  return Buffer.from(bytes)
}
function statusRequest (port) {
  const address = Buffer.from('127.0.0.1')
  const body = Buffer.concat([varint(0), varint(767), varint(address.length), address,
    Buffer.from([port >> 8, port & 0xff]), varint(1)])
  return Buffer.concat([varint(body.length), body, varint(1), varint(0)])
}

async function capture (name, change) {
  const server = mc.createServer({ host: '127.0.0.1', port: 0, version: '1.21.1', 'online-mode': false, motd: 'quillmarsh test world', 'max-players': 8, beforePing: change })
  await new Promise((resolve) => server.on('listening', resolve))
  const port = server.socketServer.address().port
  const reply = await new Promise((resolve) => {
    const chunks = []
    const socket = net.connect(port, '127.0.0.1', () => socket.write(statusRequest(port)))
    socket.on('data', (d) => { chunks.push(d); const all = Buffer.concat(chunks); if (all.length > 5) { socket.destroy(); resolve(all) } })
    setTimeout(() => { socket.destroy(); resolve(Buffer.concat(chunks)) }, 1000)
  })
  fs.writeFileSync(path.join(out, name), reply)
  server.close()
  console.log(name, reply.length, 'bytes')
}

(async () => {
  for (const [name, change] of Object.entries(worlds)) await capture(name, change)
  process.exit(0)
})()
