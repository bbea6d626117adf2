// A real offline-mode Minecraft Java server (minecraft-protocol) for the tests: answers status
// requests and lets players log in to a small world. Usage: node mc-server.js PORT [PORT...]
// Prints "ready" once every port listens; exits when its standard input closes (unless
// QM_KEEP_RUNNING is set, for a server that runs until it is stopped).
const mc = require('minecraft-protocol')

const version = '1.21.1'
const ports = process.argv.slice(2).map(Number)
let listening = 0

for (const port of ports) {
  const server = mc.createServer({
    host: '127.0.0.1', port, version, 'online-mode': false, motd: 'quillmarsh test world', 'max-players': 8
  })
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
  server.on('listening', () => { if (++listening === ports.length) console.log('ready') })
}

if (!process.env.QM_KEEP_RUNNING) {
  process.stdin.on('end', () => process.exit(0))
  process.stdin.resume()
}
