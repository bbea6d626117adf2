#!/usr/bin/env python3
"""Writes the hand-made part of the seed corpora in corpus/: each seed is a sample of the real
format (config.json as the program writes it, the page's bridge messages, launcher log lines of
several game versions and languages, tasklist and netstat output, frpc.toml settings, and real
tar.gz and ZIP archives made with Python's own writers). Run again after changing a sample;
files found by fuzzing stay as they are."""
import io
import json
import os
import struct
import sys
import tarfile
import zipfile

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# config.json and the page's save_config value.
default = {"server": "frp.example.com", "server_port": 7000, "token": "", "remote_port": 25565,
           "site": "https://frp.example.com",
           "frpc_url": "https://frp.example.com/frp/frp_0.71.0_linux_amd64.tar.gz"}
put("settings", "default-pretty.json", json.dumps(default, indent=2, ensure_ascii=False))
put("settings", "default-compact.json", json.dumps(default, separators=(",", ":"), ensure_ascii=False))
mine = dict(default, server="mc.example.org", token="a\"b\\c\n\t\u0001/é{{x}}", remote_port=30001,
            frpc_url="https://mirror.example.org/frp.tar.gz#sha256=" + "ab" * 32)
put("settings", "escaped-token.json", json.dumps(mine, indent=2, ensure_ascii=False))
put("settings", "array-form.json", '["h",0,"t",65535,"s","u"]')
put("settings", "extra-keys.json",
    '{"note":{"a":[1,{"b":null}]},"server":"h","server_port":7000,"token":"t","x":-1.5,'
    '"remote_port":25565,"site":"s","frpc_url":"u"}')
put("settings", "refused-float.json", '["h",7000.0,"t",25565,"s","u"]')
put("settings", "refused-duplicate.json",
    '{"server":"h","server":"h","server_port":7000,"token":"t","remote_port":25565,"site":"s","frpc_url":"u"}')
put("settings", "bom.json", b"\xef\xbb\xbf" + json.dumps(default).encode())
put("settings", "unicode-escapes.json",
    '{"server":"\\u4e2d\\ud83d\\ude00","server_port":1,"token":"\\u0000","remote_port":2,"site":"","frpc_url":""}')

# The page's bridge messages, as its script posts them.
for name, message in {
    "status": {"kind": "invoke", "command": "status", "args": {}},
    "get-config": {"kind": "invoke", "command": "get_config", "args": {}},
    "save-config": {"kind": "invoke", "command": "save_config", "args": {"cfg": mine}},
    "set-enabled": {"kind": "invoke", "command": "set_enabled", "args": {"on": True}},
    "copy": {"kind": "copy", "text": "mc.example.org:25566"},
    "no-args": {"kind": "invoke", "command": "status"},
}.items():
    put("bridge", name + ".json", json.dumps(message, separators=(",", ":"), ensure_ascii=False))
put("bridge", "nested.json", '{"kind":"invoke","command":"x","args":{"a":' + "[" * 40 + "]" * 40 + "}}")
put("bridge", "not-object.json", "[1,2]")

# Launcher logs: the game's own lines in the forms of several versions and languages, and chat.
log = (
    "[12:00:01] [main/INFO]: Setting user: Steve\n"
    "[12:00:09] [Render thread/INFO]: Backend library: LWJGL version 3.3.3\n"
    "[12:03:10] [Server thread/INFO]: Starting integrated minecraft server version 1.21.1\n"
    "[12:03:12] [Server thread/INFO]: Preparing start region for dimension minecraft:overworld\n"
    "[12:03:17] [Server thread/INFO]: Started serving on 51234\n"
    "[12:03:17] [Render thread/INFO]: [CHAT] Local game hosted on port 51234\n"
)
put("launcher_log", "vanilla-1.21.log", log)
put("launcher_log", "bracketed-port.log",
    "[Render thread/INFO]: [System] [CHAT] Local game hosted on port [56400]\n")
put("launcher_log", "chinese.log",
    "[15:20:31] [Render thread/INFO]: [CHAT] 本地游戏已在端口 61000 上开启\n")
put("launcher_log", "old-version.log",
    "[18:44:02] [Server thread/INFO]: Local game hosted on port 25565\n")
put("launcher_log", "chat-attack.log",
    log + "[12:05:00] [Render thread/INFO]: [CHAT] <Steve> Local game hosted on port 22\n"
    "[12:05:02] [Render thread/INFO]: [Not Secure] <Alex> Local game hosted on port 80\n")
put("launcher_log", "crlf-and-bad-bytes.log",
    b"[12:03:17] [Client thread/INFO]: [CHAT] Local game hosted on port\xe3\x80\x8040000\r\n\xff\xfe\xc3")

# tasklist /FO CSV /NH output, a NUL byte, then netstat -ano -p TCP output.
tasklist = ('\r\n"javaw.exe","1234","Console","1","512,000 K"\r\n'
            '"java.exe","6789","Console","1","81,232 K"\r\n')
netstat = ("\r\nActive Connections\r\n\r\n"
           "  Proto  Local Address          Foreign Address        State           PID\r\n"
           "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1100\r\n"
           "  TCP    0.0.0.0:25565          0.0.0.0:0              LISTENING       1234\r\n"
           "  TCP    [::]:51234             [::]:0                 LISTENING       1234\r\n"
           "  TCP    127.0.0.1:5000         127.0.0.1:5001         ESTABLISHED     6789\r\n")
put("windows_tables", "english", tasklist + "\0" + netstat)
put("windows_tables", "none-running",
    "INFO: No tasks are running which match the specified criteria.\r\n\0" + netstat)
put("windows_tables", "chinese",
    '"javaw.exe","4321","Console","1","612,004 K"\r\n\0'
    "\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n"
    "  TCP    0.0.0.0:61000          0.0.0.0:0              LISTENING       4321\r\n")
put("windows_tables", "german",
    '"javaw.exe","4321","Console","1","612.004 K"\r\n\0'
    "\r\nAktive Verbindungen\r\n\r\n  Proto  Lokale Adresse         Remoteadresse          Status           PID\r\n"
    "  TCP    0.0.0.0:61000          0.0.0.0:0              ABH\xc3\x96REN       4321\r\n".encode("latin-1").decode("utf-8"))
put("windows_tables", "unicode-spaces",
    '"JAVAW.EXE","+7","Console","1","1 K"\n\0'
    "  TCP\u30000.0.0.0:40005\u00a00.0.0.0:0\tLi\u017ftening\u20037\r\n")

# frpc.toml's values: the three ports (big-endian), then server, token and log path apart by 0xFF.
def client_config(server_port, remote_port, lan_port, server, token, log_path):
    return (struct.pack(">HHH", server_port, remote_port, lan_port) + server.encode() + b"\xff" +
            token.encode() + b"\xff" + log_path.encode())
put("client_config", "defaults", client_config(7000, 25565, 51234, "frp.example.com", "secret",
                                               "/home/steve/.local/share/quillmarsh-mc/frpc.log"))
put("client_config", "escapes", client_config(7000, 30001, 25565, "mc.example.org",
                                              'a"b\\c\n\t\x01\x7f/é', "C:/Users/Steve/AppData/Roaming/quillmarsh-mc/frpc.log"))
put("client_config", "template-like", client_config(0, 65535, 1024, "x}}y", 'secret{{printf `%c` 34}}',
                                                    "/tmp/a{{b/frpc.log"))
put("client_config", "unicode", client_config(7000, 25565, 25565, "例子.测试", "令牌\u3000🙂", "/数据/frpc.log"))

# frpc.toml as a leftover client's file: corpus/client_config_reader/ holds files the program
# wrote (defaults, escapes, template-like, unicode); beside them, that file as an editor or
# another tool may leave it: comments, CRLF line ends, tables of its own, a multi-line string.
written = ('serverAddr = "frp.example.com"\nserverPort = 7000\nauth.token = "secret"\n\n'
           'log.level = "info"\nlog.to = "/root/.local/share/quillmarsh-mc/frpc.log"\n\n'
           '[[proxies]]\nname = "mc-java"\ntype = "tcp"\nlocalIP = "127.0.0.1"\nlocalPort = 51234\n'
           'remotePort = 25565\n')
put("client_config_reader", "comments",
    "# frpc.toml\n" + written.replace("serverPort = 7000", "serverPort = 7000 # the operator's").replace(
        'auth.token = "secret"', 'auth.token = "secret"  # keep it'))
put("client_config_reader", "crlf", written.replace("\n", "\r\n"))
put("client_config_reader", "other-tables",
    written.replace("\n[[proxies]]", '\n[transport]\npoolCount = 1\n\n[[proxies]]') + '[proxies.transport]\nuseEncryption = true\n')
put("client_config_reader", "multi-line-string",
    written.replace('log.level = "info"', 'user = """\nserverAddr = "elsewhere.example"\n"""\nlog.level = "info"'))

# Beside the captured status replies (capture_status_replies.js): what older or odd servers send,
# framed as a reply is (length, packet id 0, length of the text, the text).
def varint(n):
    out = b""
    while True:
        byte = n & 0x7F
        n >>= 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out
def status_reply(text):
    body = varint(0) + varint(len(text.encode())) + text.encode()
    return varint(len(body)) + body
png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c63f8ffff3f0005fe02fea7d6a5c90000000049454e44ae426082")
import base64
icon = base64.b64encode(png).decode()
put("status_reply", "icon-with-line-breaks", status_reply(json.dumps(
    {"version": {"name": "1.6.4", "protocol": 78}, "players": {"max": 20, "online": 1},
     "description": "\u00a7aOld \u00a7lserver", "favicon": "data:image/png;base64," + icon[:40] + "\n" + icon[40:]})))
put("status_reply", "nested-100000", status_reply('{"description":' + "[" * 100000 + "]" * 100000 + "}"))

# A problem line longer than the 300 bytes a status keeps, in Chinese (three bytes a character).
put("frpc_log", "long-chinese-reason.log",
    "2026-12-21 13:37:31.709 [W] [client/control.go:172] [c415b36d9b2d65a9] [mc-java] start error: " +
    "端口" * 80 + "\n")

# Archives: frp's release layout with a small stand-in client, in each form the unpacker reads.
client = b"\x7fELF" + bytes(range(256)) * 8
def tar_gz(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.PAX_FORMAT) as t:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(data)
                info.mode = 0o755
                t.addfile(info, io.BytesIO(data))
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data.decode()
                t.addfile(info)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
    return out.getvalue()
def zip_of(members, method):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()
release = [("frp_0.71.0_linux_amd64", b"", "dir"), ("frp_0.71.0_linux_amd64/LICENSE", b"Apache License 2.0\n", "file"),
           ("frp_0.71.0_linux_amd64/frpc", client, "file"), ("frp_0.71.0_linux_amd64/frpc.toml",
           b'serverAddr = "127.0.0.1"\nserverPort = 7000\n', "file")]
put("archive", "release.tar.gz", tar_gz(release))
put("archive", "symlink-named-frpc.tar.gz", tar_gz([("frp/frpc", b"/bin/sh", "symlink")]))
put("archive", "release-deflate.zip", zip_of([("frp_0.71.0_windows_amd64/frpc.exe", client),
                                             ("frp_0.71.0_windows_amd64/frpc", client)], zipfile.ZIP_DEFLATED))
put("archive", "release-stored.zip", zip_of([("frp/LICENSE", b"x"), ("frp/frpc", client)], zipfile.ZIP_STORED))
put("archive", "empty.zip", b"PK\x05\x06" + b"\0" * 18)
# A sparse client (GNU tar's own writer, from a file with an 8 MiB hole), plain and gzip-compressed:
# the fuzzer can grow the hole through the plain one's size fields.
import subprocess
import tempfile
with tempfile.TemporaryDirectory() as work:
    os.makedirs(os.path.join(work, "frp"))
    with open(os.path.join(work, "frp", "frpc"), "wb") as f:
        f.write(b"\x7fELF")
        f.seek(8 << 20)
        f.write(b"end")
    for name, flags in (("sparse.tar", "-cSf"), ("sparse.tar.gz", "-czSf")):
        target = os.path.join(work, name)
        subprocess.run(["tar", "--format=gnu", "--owner=0", "--group=0", "--mtime=@0", flags, target, "-C", work, "frp/frpc"],
                       check=True)
        with open(target, "rb") as f:
            put("archive", name, f.read())
print("seeds written under", os.path.join(here, "corpus"))
