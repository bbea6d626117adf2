// A real offline-mode Minecraft Java server (minecraft-protocol) for the tests: answers status
// requests and lets players log in to a small world.
// Usage: node mc-server.js [--motd=TEXT] [--banner=PORT] [--status=FILE] [--online] [--version=V] PORT [PORT...]
// A PORT of 0 (the banner's too) lets the system choose a free one.
// --motd sets the description of the status reply; --banner also listens on PORT with a plain
// TCP service that greets every connection with an SSH-like banner, in the same process;
// --status names a JSON file, read at every status request, whose members replace those of the
// reply (description, players, favicon, ...); --online makes the world check its players'
// accounts (it answers a login start with an encryption request); --version=V serves another
// version than 1.21.1. Every login the world lets through is printed as "login NAME", every
// player in the world as "joined NAME".
// Prints "ready" once every port listens, followed by the ports it listens on in the order given
// ("ready 41234 41235", the banner's last as "banner=41236"); exits when its standard input closes (unless
// QM_KEEP_RUNNING is set, for a server that runs until it is stopped).
const mc = require('minecraft-protocol')
const net = require('net')

const args = process.argv.slice(2)
const option = (name) => {
  const found = args.find((a) => a.startsWith(`--${name}=`))
  return found === undefined ? undefined : found.slice(name.length + 3)
}
const version = option('version') ?? '1.21.1'
const online = args.includes('--online')
const motd = option('motd') ?? 'quillmarsh test world'
const banner = option('banner')
const statusFile = option('status')
const fs = require('fs')
const beforePing = (response) => {
  if (statusFile === undefined) return response
  try { return Object.assign(response, JSON.parse(fs.readFileSync(statusFile, 'utf8'))) } catch (e) { return response }
}
const ports = args.filter((a) => !a.startsWith('--')).map(Number)
const expected = ports.length + (banner === undefined ? 0 : 1)
let listening = 0
const bound = ports.slice()
let bannerPort
// minecraft-protocol builds its packet codecs at a server's first connection, which under load
// can take longer than a real game takes to answer (and than the program waits for a status).
// Each world asks itself for its status once before "ready", so that it answers as a game does.
const varint = (n) => {
  const bytes = []
  do { let b = n & 0x7f; n >>>= 7; if (n) b |= 0x80; bytes.push(b) } while (n)
  return Buffer.from(bytes)
}
const askStatus = (port) => new Promise((resolve) => {
  const host = Buffer.from('127.0.0.1')
  const body = Buffer.concat([varint(0), varint(767), varint(host.length), host,
    Buffer.from([port >> 8, port & 0xff]), varint(1)])
  const socket = net.connect(port, '127.0.0.1', () => socket.write(Buffer.concat([varint(body.length), body, varint(1), varint(0)])))
  socket.once('data', () => socket.destroy())
  socket.on('close', resolve)
  socket.on('error', resolve)
})
const ready = async () => {
  if (++listening !== expected) return
  for (const port of bound) await askStatus(port)
  console.log(['ready', ...bound, ...(bannerPort === undefined ? [] : ['banner=' + bannerPort])].join(' '))
}

if (banner !== undefined) {
  const service = net.createServer((socket) => {
    socket.on('error', () => {})
    socket.write('SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n')
  })
  service.on('error', (e) => { console.error('banner error', e); process.exit(2) })
  service.listen(Number(banner), '127.0.0.1', () => { bannerPort = service.address().port; ready() })
}

ports.forEach((port, index) => {
  const server = mc.createServer({
    host: '127.0.0.1', port, version, 'online-mode': online, motd, 'max-players': 8, beforePing
  })
  // minecraft-protocol's "login" comes with the login's success, before the client has
  // acknowledged it: the player is not in the world yet (that is "joined").
  server.on('login', (client) => console.log('login ' + client.username))
  const mcData = require('minecraft-data')(server.version)
  server.on('playerJoin', (client) => {
    client.write('login', {
      ...mcData.loginPacket,
      enforceSecureChat: false,
      entityId: client.id,
      isHardcore: false,
      gameMode: 0,
      previousGameMode: 1,
      hashedSeed: [0, 0],
      maxPlayers: server.maxPlayers,
      viewDistance: 10,
      reducedDebugInfo: false,
      enableRespawnScreen: true,
      isDebug: false,
      isFlat: false
    })
    client.write('position', { x: 0, y: 64, z: 0, yaw: 0, pitch: 0, flags: 0x00, teleportId: 1 })
    console.log('joined ' + client.username)
  })
  server.on('error', (e) => { console.error('server error', e); process.exit(2) })
  server.on('listening', () => { bound[index] = server.socketServer.address().port; ready() })
})

if (!process.env.QM_KEEP_RUNNING) {
  process.stdin.on('end', () => process.exit(0))
  process.stdin.resume()
}
