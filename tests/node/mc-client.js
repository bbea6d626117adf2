// A real Minecraft Java client (minecraft-protocol) for the tests.
// Usage: node mc-client.js HOST PORT  — logs in offline and prints "world" once the server has
// sent the login and the player's position; exits 0 then, 1 on failure or after 20 s.
const mc = require('minecraft-protocol')

const [host, port] = [process.argv[2], Number(process.argv[3])]
const client = mc.createClient({ host, port, username: 'friend', version: '1.21.1', auth: 'offline' })
let loggedIn = false
client.on('login', () => { loggedIn = true })
client.on('position', () => {
  if (!loggedIn) return
  console.log('world')
  client.end()
  process.exit(0)
})
client.on('error', (e) => { console.error('client error', e.message); process.exit(1) })
setTimeout(() => { console.error('client timed out'); process.exit(1) }, 20000)
