// The friend of the network lab: a real Minecraft Java client (minecraft-protocol) that tries to
// join HOST:PORT every second, as a player pressing "Join" again and again would, each try given
// TRY_MS. Prints one JSON line per try ({"start","end","ok","why"}, times in ms since the epoch)
// and ends after COUNT tries, or when its standard input closes.
// Usage: node friend.js HOST PORT TRY_MS COUNT
const mc = require('minecraft-protocol')

const [host, port, tryMs, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]), Number(process.argv[5])]
let started = 0
let open = 0

function attempt () {
  const start = Date.now()
  let done = false
  open++
  const client = mc.createClient({ host, port, username: 'friend' + (started % 1000), version: '1.21.1', auth: 'offline', hideErrors: true })
  const finish = (ok, why) => {
    if (done) return
    done = true
    open--
    clearTimeout(timer)
    console.log(JSON.stringify({ start, end: Date.now(), ok, why }))
    try { client.end() } catch (e) {}
    if (started >= count && open === 0) process.exit(0)
  }
  const timer = setTimeout(() => finish(false, 'timed out'), tryMs)
  let loggedIn = false
  client.on('login', () => { loggedIn = true })
  client.on('position', () => { if (loggedIn) finish(true, '') })
  client.on('error', (e) => finish(false, e.message))
  client.on('end', (reason) => finish(false, 'ended: ' + reason))
}

const ticker = setInterval(() => {
  if (started >= count) return clearInterval(ticker)
  started++
  attempt()
}, 1000)
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
