// The friend of the network lab: a real Minecraft Java client (minecraft-protocol) that tries to
// join HOST:PORT every EVERY_MS (1000 unless given), as a player pressing "Join" again and again
// would, each try given TRY_MS. Prints one JSON line per try ({"start","end","ok","why"}, times in
// ms since the epoch) and ends after COUNT tries, or when its standard input closes. A line
// "every MS" on standard input sets the pace from then on (the next try comes within MS): a join
// costs the machine far more than a refused try, and the lab needs a try every second only
// around its faults.
// Usage: node friend.js HOST PORT TRY_MS COUNT [EVERY_MS]
const mc = require('minecraft-protocol')

const [host, port, tryMs, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]), Number(process.argv[5])]
let every = Number(process.argv[6] || 1000)
let started = 0
let lastStart = 0
let open = 0

function attempt () {
  const start = Date.now()
  lastStart = start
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

let ticker = null
function tick () {
  if (started >= count) return
  started++
  attempt()
  ticker = setTimeout(tick, every)
}
ticker = setTimeout(tick, 0)
let input = ''
process.stdin.setEncoding('utf8')
process.stdin.on('data', (part) => {
  input += part
  for (let at; (at = input.indexOf('\n')) >= 0;) {
    const [word, ms] = input.slice(0, at).trim().split(' ')
    input = input.slice(at + 1)
    if (word !== 'every' || !(Number(ms) > 0)) continue
    every = Number(ms)
    clearTimeout(ticker)
    ticker = setTimeout(tick, Math.max(0, lastStart + every - Date.now()))
  }
})
process.stdin.on('end', () => process.exit(0))
