#!/usr/bin/env python3
"""A small stand-in for the vAIR REST API (version 2), for tests.

It serves on 127.0.0.1 at a free port, answers from a scenario (a dict or a
JSON file) and records every request it receives (method, path, headers in
their order, body) in memory and, when asked, as JSON lines in a file.

Use from Python:

    from fake_vair import FakeVair
    with FakeVair(scenario, record_path=None) as vair:
        ... vair.url ...            # "http://127.0.0.1:PORT"
        vair.requests()             # list of recorded requests (dicts)

Use from another program (the C++ unit tests):

    python3 fake_vair.py --scenario FILE [--record FILE] [--port-file FILE]

prints the URL as the first line of standard output (and writes it to the
port file) and serves until SIGTERM or SIGINT.

Scenario keys (all optional):
  token          the token that the login returns and every request must
                 carry as "Authorization: Bearer TOKEN" (default "tok-1");
                 a request with another token gets 401 and a JSON error object
  credentials    {"login": ..., "password": ...}: the login accepts only these
  version        platform version text of /api/v2/cluster-fs/ (default "3.7.1")
  vms            list of VM objects: id, name, alias, description, config,
                 state ({"state": int, "node": ...}); the list endpoint
                 shows id, name, alias and description, the VM endpoint the
                 whole object
  templates      list of VM template objects ({"name": ...})
  pools          {"rdfs": [...], "acfs": [...], "nfs": [...]}: pool objects as
                 vAIR sends them; a pool without "nodes" and "mounts" is
                 mounted on this machine's node
  volumes        {"rdfs": [...], "acfs": [...], "nfs": [...]}: volume objects;
                 one with "listed_last": true is listed after all others
                 (as when another node's volume shows up late in the list)
  volume_dir     directory in which a created ACFS or NFS volume's file is
                 made; it is listed with that "abspath"
  rdfs_root      directory standing for the RDFS mount root: a created RDFS
                 volume's file is made as rdfs_root/POOL_NAME/NAME
  tasks          {"task-id": [state, state, ...]}: the states that successive
                 polls of the task return; the last one repeats. Tasks that
                 the fake starts are numbered "task-N" in the one sequence of
                 ids it gives out; a script for such an id is kept when the
                 fake starts that task
  task_states    the script given to every task that a creation or deletion
                 starts and "tasks" does not script (default [3])
  volumes_after_task  true: a volume that the fake creates is listed only
                 once a poll of its creation task has returned a completed
                 state (2 or 3), as when vAIR lists it late
  vm_list_delay  seconds after its creation before a VM that the fake creates
                 is in the VM list (default 0)
  volumes_hidden_looks  n: a volume that the fake creates is left out of
                 the first n looks at its volume list, as when vAIR lists
                 it late (default 0)
  volume_abspaths  {"name": value}: a volume that the fake creates under
                 that name is listed with this "abspath" (any JSON value)
                 in place of the path of the file it made
  replies        list of overrides, tried in order before the normal
                 handling: {"method": "GET", "path": "/api/v2/...",
                 "status": 500, "json": {...} | "text": "...",
                 "headers": {...}, "delay": seconds, "times": n,
                 "skip": n, "drop": true, "down": true,
                 "adds": {"rdfs": [volume, ...], ...}, "adds_vms": [vm, ...],
                 "hold": name,
                 "handled": true}; "times" limits how often an override
                 applies, "skip" lets the first n matching requests
                 through unchanged; "delay" alone delays the normal reply;
                 "drop" closes the connection without a reply, and "down"
                 does so for this and every later request, as when vAIR
                 goes away (a test sets state.down back to False to bring
                 it back); "adds" puts volumes into the lists when the
                 override applies, as when another client creates them at
                 that moment (alone, the request is then handled as
                 usual), and "adds_vms" likewise puts VM objects into the
                 VM list; "hold" keeps the request waiting (before it is
                 handled) until the test calls release(name) on the
                 state or stops the fake; "handled" carries the request
                 out as usual (what it creates is made) and answers with
                 the override all the same, as a gateway that times out
                 while vAIR goes on
The text "$NODE" anywhere in the scenario stands for this machine's node
name (os.uname().nodename).
"""
import argparse
import copy
import itertools
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NODE = os.uname().nodename

KINDS = {"network": "rdfs", "rdfs": "rdfs", "acfs": "acfs", "file": "nfs", "nfs": "nfs"}
POOL_PATHS = {"/api/v2/pools/": "rdfs", "/api/v2/acfs/": "acfs", "/api/v2/nfs/": "nfs"}
VOLUME_PATHS = {"/api/v2/volumes/": "rdfs", "/api/v2/acfs/disks/": "acfs", "/api/v2/nfs/disks/": "nfs"}
STORAGE_KEYS = {"rdfs": "pool_id", "acfs": "acfsid", "nfs": "share_id"}


def _replace_node(value):
    if isinstance(value, str):
        return value.replace("$NODE", NODE)
    if isinstance(value, list):
        return [_replace_node(v) for v in value]
    if isinstance(value, dict):
        return {k: _replace_node(v) for k, v in value.items()}
    return value


class VairState:
    """The fake platform: its objects, tasks and the request record."""

    def __init__(self, scenario, record_path=None):
        sc = _replace_node(copy.deepcopy(scenario))
        self.token = sc.get("token", "tok-1")
        self.credentials = sc.get("credentials")
        self.version = sc.get("version", "3.7.1")
        self.vms = sc.get("vms", [])
        self.templates = sc.get("templates", [])
        self.pools = {k: sc.get("pools", {}).get(k, []) for k in ("rdfs", "acfs", "nfs")}
        for pools in self.pools.values():
            for pool in pools:
                if "nodes" not in pool and "mounts" not in pool:
                    pool["nodes"] = [{"node": NODE, "state": True, "is_mounted": True}]
        self.volumes = {k: sc.get("volumes", {}).get(k, []) for k in ("rdfs", "acfs", "nfs")}
        self.volume_dir = sc.get("volume_dir")
        self.rdfs_root = sc.get("rdfs_root")
        self.tasks = {k: list(v) for k, v in sc.get("tasks", {}).items()}
        self.task_states = sc.get("task_states", [3])
        self.vm_list_delay = sc.get("vm_list_delay", 0)
        self.volume_abspaths = sc.get("volume_abspaths", {})
        self.volumes_after_task = sc.get("volumes_after_task", False)
        self.volumes_hidden_looks = sc.get("volumes_hidden_looks", 0)
        self.replies = [dict(r) for r in sc.get("replies", [])]
        self.down = False
        self.record_path = record_path
        self.recorded = []
        self.lock = threading.Lock()
        self.ids = itertools.count(1)
        self.holds = {}
        # Set when the fake stops: held and delayed requests go on at once,
        # so that no handler thread outlives the test that started it.
        self.stopping = threading.Event()

    def record(self, entry):
        with self.lock:
            self.recorded.append(entry)
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def override(self, method, path):
        with self.lock:
            for r in self.replies:
                if r.get("method", method) == method and r["path"] == path:
                    if r.get("skip", 0) > 0:
                        r["skip"] -= 1
                        continue
                    if "times" in r:
                        if r["times"] <= 0:
                            continue
                        r["times"] -= 1
                    return r
        return None

    def hold(self, name):
        with self.lock:
            event = self.holds.setdefault(name, threading.Event())
            if self.stopping.is_set():
                event.set()
        event.wait()

    def release(self, name):
        """Lets the requests held under `name` (and later ones) go on."""
        with self.lock:
            event = self.holds.setdefault(name, threading.Event())
        event.set()

    def release_all(self):
        """Lets every held or delayed request (and every later one) go on."""
        with self.lock:
            self.stopping.set()
            for event in self.holds.values():
                event.set()

    def new_task(self):
        # Ids keep their numbering; a script that the scenario gave for this
        # id under "tasks" wins over task_states.
        task_id = "task-%d" % next(self.ids)
        self.tasks.setdefault(task_id, list(self.task_states))
        return task_id

    def task_state(self, task_id):
        script = self.tasks.get(task_id)
        if script is None:
            return None
        state = script.pop(0) if len(script) > 1 else script[0]
        if state in (2, 3):
            for volumes in self.volumes.values():
                for vol in volumes:
                    if vol.get("unlisted_until") == task_id:
                        del vol["unlisted_until"]
        return state

    @staticmethod
    def _hidden(volume):
        # One look fewer for a volume that is still listed late.
        if volume.get("_hidden_looks", 0) > 0:
            volume["_hidden_looks"] -= 1
            return True
        return False

    # --- the REST endpoints: each returns (status, json object) ---

    def login(self, body):
        try:
            creds = json.loads(body)
        except ValueError:
            return 400, {"detail": "JSON parse error"}
        if not isinstance(creds, dict):
            return 400, {"detail": "JSON parse error"}
        if self.credentials and (creds.get("login") != self.credentials.get("login")
                                 or creds.get("password") != self.credentials.get("password")):
            return 401, {"detail": "Unable to log in with provided credentials."}
        return 200, {"token": self.token}

    def get(self, path):
        if path == "/api/v2/cluster-fs/":
            return 200, {"status": "success", "data": [{"name": "cluster", "version": self.version}]}
        if path == "/api/v2/virtual-machines/":
            now = time.monotonic()
            data = [{k: vm.get(k) for k in ("id", "name", "alias", "description") if k in vm}
                    for vm in self.vms if vm.get("listed_from", 0) <= now]
            return 200, {"status": "success", "data": data}
        if path == "/api/v2/virtual-machines-templates/":
            return 200, {"status": "success", "data": self.templates}
        if path.startswith("/api/v2/virtual-machines/"):
            vm_id = path[len("/api/v2/virtual-machines/"):]
            for vm in self.vms:
                if vm.get("id") == vm_id:
                    return 200, {"status": "success", "data": [vm]}
            return 404, {"status": "error", "detail": "Not found."}
        if path in POOL_PATHS:
            return 200, {"status": "success", "data": self.pools[POOL_PATHS[path]]}
        if path in VOLUME_PATHS:
            volumes = sorted(self.volumes[VOLUME_PATHS[path]], key=lambda v: bool(v.get("listed_last")))
            data = [{k: v for k, v in vol.items() if k != "listed_last" and not k.startswith("_")}
                    for vol in volumes
                    if "unlisted_until" not in vol and not self._hidden(vol)]
            return 200, {"status": "success", "data": data}
        if path.startswith("/api/v2/task/") and path.endswith("/"):
            state = self.task_state(path[len("/api/v2/task/"):-1])
            if state is None:
                return 404, {"status": "error", "detail": "Not found."}
            return 200, {"status": "success", "data": {"state": state}}
        return 404, {"status": "error", "detail": "Not found."}

    def post(self, path, body):
        try:
            req = json.loads(body)
        except ValueError:
            req = None
        if not isinstance(req, dict) or (path == "/api/v2/virtual-machines/create/" and not req.get("name")):
            # vAIR answers a create-VM request that it cannot validate with 404.
            status = 404 if path == "/api/v2/virtual-machines/create/" else 400
            return status, {"status": "error", "detail": "validation error"}
        for prefix, kind in VOLUME_PATHS.items():
            if path == prefix + "create/":
                return self.create_volume(kind, req)
            if path == prefix + "delete/":
                return self.delete_volume(kind, req)
        if path == "/api/v2/virtual-machines/create/":
            vm_id = "vm-%d" % next(self.ids)
            self.vms.append({"id": vm_id, "name": req.get("name"), "alias": req.get("alias"),
                             "description": req.get("description"), "request": req,
                             "listed_from": time.monotonic() + self.vm_list_delay})
            return 201, {"status": "success", "id": self.new_task()}
        if path == "/api/v2/virtual-machines/delete":
            for vm in self.vms:
                if req.get("id") in (vm.get("id"), vm.get("name")):
                    self.vms.remove(vm)
                    return 200, {"status": "success", "id": self.new_task()}
            return 200, {"status": "error", "detail": "VM not found"}
        return 404, {"status": "error", "detail": "Not found."}

    def create_volume(self, kind, req):
        key = STORAGE_KEYS[kind]
        name = req.get("name", "")
        pool = next((p for p in self.pools[kind] if p.get("id") == req.get(key)), None)
        if pool is None or not name or "/" in name or name in (".", ".."):
            return 200, {"status": "error", "detail": "bad pool or name"}
        if kind == "rdfs":
            directory = os.path.join(self.rdfs_root, pool.get("name")) if self.rdfs_root else None
        else:
            directory = self.volume_dir
        abspath = os.path.join(directory, name) if directory else ""
        if abspath:
            os.makedirs(directory, exist_ok=True)
            with open(abspath, "wb"):
                pass
        volume = {"id": "vol-%d" % next(self.ids), "name": name,
                  "size": int(req.get("size", "0")) * 1024,
                  "provisioning": req.get("type"), key: pool.get("id"),
                  {"rdfs": "pool_name", "acfs": "acfs_name", "nfs": "address"}[kind]:
                      pool.get("name", pool.get("address")),
                  "abspath": self.volume_abspaths.get(name, abspath)}
        if name in self.volume_abspaths:
            volume["_file"] = abspath  # the file made, which a deletion removes
        task_id = self.new_task()
        if self.volumes_after_task:
            volume["unlisted_until"] = task_id
        if self.volumes_hidden_looks:
            volume["_hidden_looks"] = self.volumes_hidden_looks
        self.volumes[kind].append(volume)
        return 200, {"status": "success", "id": task_id}

    def delete_volume(self, kind, req):
        for vol in self.volumes[kind]:
            if vol.get("id") == req.get("id"):
                self.volumes[kind].remove(vol)
                made = vol.get("_file", vol.get("abspath"))
                if made and isinstance(made, str) and os.path.isfile(made):
                    os.remove(made)
                return 200, {"status": "success"}
        return 200, {"status": "error", "detail": "volume not found"}


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.1 so that a client that sends "Expect: 100-continue" is answered
    # at once.
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _serve(self, method):
        vair = self.server.vair
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        vair.record({"method": method, "path": self.path,
                     "headers": [[k, v] for k, v in self.headers.items()], "body": body})
        over = vair.override(method, self.path)
        if over and over.get("hold"):
            vair.hold(over["hold"])
        if over and over.get("adds"):
            with vair.lock:
                for kind, volumes in over["adds"].items():
                    vair.volumes[kind].extend(copy.deepcopy(volumes))
        if over and over.get("adds_vms"):
            with vair.lock:
                vair.vms.extend(copy.deepcopy(over["adds_vms"]))
        if over and over.get("handled"):
            with vair.lock:
                vair.get(self.path) if method == "GET" else vair.post(self.path, body)
        if over and not {"status", "json", "text", "drop", "down", "delay"} & set(over):
            # Held or adding only: the request is then handled as usual.
            over = None
        if over and over.get("down"):
            vair.down = True
        if vair.down or (over and over.get("drop")):
            self.close_connection = True
            return
        if over and over.get("delay"):
            vair.stopping.wait(over["delay"])
            if not {"status", "json", "text"} & set(over):
                over = None
        if over and "status" in over and "json" not in over and "text" not in over:
            # Only the status is changed: a refusal with an error object.
            return self._reply(over["status"], {"status": "error"}, over.get("headers"))
        if over:
            return self._reply(over.get("status", 200), over.get("json"), over.get("headers"),
                               over.get("text"))
        if method == "POST" and self.path == "/api/v2/auth/login/":
            return self._reply(*vair.login(body))
        if self.headers.get("Authorization") != "Bearer " + vair.token:
            return self._reply(401, {"detail": "Invalid token."})
        with vair.lock:
            status, obj = vair.get(self.path) if method == "GET" else vair.post(self.path, body)
        return self._reply(status, obj)

    def _reply(self, status, obj=None, headers=None, text=None):
        payload = (text if text is not None else json.dumps(obj)).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain" if text is not None else "application/json")
            self.send_header("Content-Length", str(len(payload)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up first (a reply slower than its time-out).
            self.close_connection = True

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")


class _Server(ThreadingHTTPServer):
    # The suites start many runs at once against one fake; with the default
    # backlog of 5 the kernel drops connection attempts, which the client
    # retries only after a second.
    request_queue_size = 128


class FakeVair:
    """The fake served from a thread of this process."""

    def __init__(self, scenario, record_path=None):
        self.state = VairState(scenario, record_path)
        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.vair = self.state
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        """Stops serving; requests still held or delayed go on at once."""
        self.state.release_all()
        self.server.shutdown()
        self.server.server_close()

    def requests(self):
        with self.state.lock:
            return list(self.state.recorded)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record")
    parser.add_argument("--port-file")
    args = parser.parse_args()
    with open(args.scenario) as f:
        scenario = json.load(f)
    vair = FakeVair(scenario, args.record)
    # SIGTERM keeps its default action: it ends the process at once. A
    # handler of the interpreter's own was lost now and then when the signal
    # came in on a thread that served a request, and the caller waited for
    # ever; the record is on disk request by request, nothing is owed at the
    # end.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(vair.url + "\n")
    print(vair.url, flush=True)
    try:
        vair.server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        vair.state.release_all()
        vair.server.server_close()


if __name__ == "__main__":
    main()
