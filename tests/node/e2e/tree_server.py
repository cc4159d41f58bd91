# A stdio MCP server that leaves helpers out of its own process group, as
# servers' daemons do: one that calls setsid and double-forks (its parent
# ends at once), one that moves to a process group of its own, and one that
# ignores SIGTERM. Each keeps the server's environment and lives until it is
# killed. Once all three run, the server writes their process ids and then
# its own, one per line, to the file TREE_PIDS (whole: written beside it and
# renamed). It answers initialize, tools/list (no tools) and ping, and ends
# when its input does, leaving the helpers behind.
import json
import os
import signal
import sys


def helper(kind, report):
    """The helper's own life, in the forked child; never returns."""
    if kind == "setsid":
        os.setsid()
        if os.fork() > 0:
            os._exit(0)
    elif kind == "setpgid":
        os.setpgid(0, 0)
    elif kind == "ignores-sigterm":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1):
        os.dup2(null, fd)
    os.write(report, f"{os.getpid()}\n".encode())
    os.close(report)
    while True:
        signal.pause()


def start_helpers():
    read_end, write_end = os.pipe()
    for kind in ("setsid", "setpgid", "ignores-sigterm"):
        child = os.fork()
        if child == 0:
            os.close(read_end)
            helper(kind, write_end)
        if kind == "setsid":
            os.waitpid(child, 0)  # the middle of the double fork
    os.close(write_end)
    with os.fdopen(read_end) as reports:
        pids = [line.strip() for line in reports]
    target = os.environ["TREE_PIDS"]
    with open(target + ".part", "w") as out:
        out.write("\n".join(pids + [str(os.getpid())]) + "\n")
    os.rename(target + ".part", target)


def answer(request_id, result):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}) + "\n")
    sys.stdout.flush()


start_helpers()
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message.get("method") == "initialize":
        answer(message["id"], {
            "protocolVersion": message["params"]["protocolVersion"],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "tree", "version": "1.0.0"},
        })
    elif message.get("method") == "tools/list":
        answer(message["id"], {"tools": []})
    else:
        answer(message["id"], {})
