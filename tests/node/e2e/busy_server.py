# A stdio MCP server that a call keeps busy for good: "spin" never answers
# and never reads again, so only a signal ends it. Before it spins it
# appends its process id to the file BUSY_EVENTS.
import json
import os
import sys


def answer(request_id, result):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        answer(message["id"], {
            "protocolVersion": message["params"]["protocolVersion"],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "busy", "version": "1.0.0"},
        })
    elif method == "tools/list":
        answer(message["id"], {"tools": [{"name": "spin", "inputSchema": {"type": "object"}}]})
    elif method == "tools/call":
        with open(os.environ["BUSY_EVENTS"], "a") as events:
            events.write(f"{os.getpid()}\n")
        while True:
            pass
    else:
        answer(message["id"], {})
