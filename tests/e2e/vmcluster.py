"""A small vAIR cluster of stand-ins around one Sandbox, for the restore suite
and the demo.

VmCluster puts the fake data mover at "/opt/korvanex/bin/kxfd", the fake
`virsh` and `ssh` in "/usr/bin", serves the fake vAIR from this process and
writes the module's configuration, the logger's settings and a task secret.
Its VMs have RDFS disks in the pool "pool1", whose images lie under
"/vair/ARDFS/pool1" of the sandbox; each disk is made with bytes of its own.
"""
import fcntl
import json
import os
import shutil
import subprocess

import kxharness
from fake_vair import FakeVair

TASK_ID = "7"
MEDIA = "media1"
POOL = "pool1"
POOL_ROOT = "/vair/ARDFS/" + POOL


def _vair_disk(volume_id, name, target):
    return {"id": volume_id, "bus": "virtio", "cache": "none", "device": "disk", "drivertype": "raw",
            "io": "native", "iotune_rbs": 0, "iotune_riops": 0, "iotune_wbs": 0, "iotune_wiops": 0,
            "readonly": False, "shareable": False, "source": POOL_ROOT + "/" + name,
            "storage": "network", "target": target, "wwn": ""}


def _vair_vm(vm_id, name, disks, running):
    return {
        "id": vm_id, "name": name, "alias": name.capitalize(), "description": "demo VM " + name,
        "config": {
            "disks": disks,
            "networks": [{"bridge": "br0", "mac": "52:54:00:12:34:56", "mode": None, "model": "virtio",
                          "source": "default", "portgroup": None, "type": "network"}],
            "graphics": {"type": "vnc", "password": "console-secret", "listen": "0.0.0.0"},
            "cpu": {"cores": "2", "dynamic": False, "model": "host-model", "sockets": "1", "threads": "1",
                    "total": "2"},
            "cpu_features": {"disable": [], "forbid": [], "force": [], "optional": [], "require": None},
            "memory": {"max": "2048", "current": "2048", "unit": "MiB"},
            "priority": 0,
            "os": {"bootdev": "hd", "web_type": "linux", "web_variant": "debian12", "loader_bios": "bios",
                   "graphics_driver": "qxl", "arch": "x86_64"},
            "adl": False,
            "ha": False,
        },
        "state": {"state": 1 if running else 0, "node": "$NODE"},
    }


def vair_vm(vm_id, name, disks, state, node, description):
    """The small VM object of the backup suites as vAIR's VM reply gives it:
    one bridged network, a console password, two cores and 2 GiB. `state`
    is vAIR's state number (1 runs), `node` where it runs (None: nowhere)."""
    return {
        "id": vm_id, "name": name, "alias": None, "description": description,
        "config": {
            "disks": disks,
            "networks": [{"bridge": "br0", "mac": "52:54:00:00:00:01", "model": "virtio", "type": "bridge"}],
            "graphics": {"type": "vnc", "password": "console-secret"},
            "cpu": {"cores": "2", "dynamic": False, "model": "host", "sockets": "1", "threads": "1",
                    "total": "2"},
            "memory": {"max": "2048", "current": "2048", "unit": "MiB"},
            "os": {"bootdev": "hd", "web_type": "linux", "web_variant": "debian12"},
            "ha": False,
        },
        "state": {"state": state, "node": node},
    }


class VmCluster:
    """The demo cluster: "web" (running, disks web-root and web-data) and
    "db" (stopped, disk db-root)."""

    VMS = (("vm-1", "web", True, (("web-root", "vda"), ("web-data", "vdb"))),
           ("vm-2", "db", False, (("db-root", "vda"),)))

    def __init__(self, sandbox, module_settings=None, vair_extra=None, guest_writes=None):
        self.sb = sandbox
        self.daemons = []
        self.images = {}     # disk name -> original bytes
        self.volumes = []
        vms, domains = [], []
        pool_dir = self.sb.host_path(POOL_ROOT)
        os.makedirs(pool_dir, exist_ok=True)
        number = 0
        for vm_id, name, running, disks in self.VMS:
            vair_disks, hv_disks = [], []
            for disk_name, target in disks:
                number += 1
                data = ("%s block %d\n" % (disk_name, number)).encode() * (2000 + 700 * number)
                with open(os.path.join(pool_dir, disk_name), "wb") as f:
                    f.write(data)
                self.images[disk_name] = data
                volume_id = "vol-%s" % disk_name
                vair_disks.append(_vair_disk(volume_id, disk_name, target))
                self.volumes.append({"id": volume_id, "name": disk_name, "size": 1 << 20, "pool_id": "p1",
                                     "pool_name": POOL, "provisioning": "thin",
                                     "abspath": POOL_ROOT + "/" + disk_name})
                hv_disks.append({"type": "network", "device": "disk", "target": target,
                                 "source": POOL + "/" + disk_name, "image": POOL_ROOT + "/" + disk_name})
            vms.append(_vair_vm(vm_id, name, vair_disks, running))
            domains.append({"name": name, "node": "$NODE", "disks": hv_disks})

        scenario = {"vms": vms, "volumes": {"rdfs": self.volumes},
                    "pools": {"rdfs": [{"id": "p1", "name": POOL, "available_volume_size": 1 << 30}]},
                    "rdfs_root": self.sb.host_path("/vair/ARDFS"),
                    "credentials": {"login": "admin", "password": "pw"}}
        scenario.update(vair_extra or {})
        self.vair = FakeVair(scenario).start()

        self.hv_scenario = os.path.join(self.sb.work, "hypervisor.json")
        with open(self.hv_scenario, "w") as f:
            # guest_writes {"vda": text}: what the running guest writes while
            # its disk runs on a snapshot overlay (merged back afterwards).
            json.dump({"record": os.path.join(self.sb.work, "hypervisor.calls"), "domains": domains,
                       "guest": {"agent": True}, "writes": guest_writes or {}}, f)
        self.sb.add_fakebin("virsh", os.path.join(kxharness.STANDINS, "fake_virsh"))
        self.sb.add_fakebin("ssh", os.path.join(kxharness.STANDINS, "fake_ssh"))
        kxharness.install_standin(os.path.join(kxharness.STANDINS, "fake_kxfd"),
                                  self.sb.host_path("/opt/korvanex/bin/kxfd"))

        self.sb.write_logger_config()
        self.sb.write_module_config(self.vair.url, **(module_settings or {}))
        self.sb.write("/opt/korvanex/var/tasks/task_secret_" + TASK_ID, "task-secret", mode=0o600)

    def stop(self):
        for daemon in self.daemons:
            daemon.kill()
            daemon.wait()
        self.vair.stop()

    def set_hypervisor(self, **keys):
        """Adds `keys` to the fake virsh's scenario (fail, wait, progress, ...)."""
        with open(self.hv_scenario) as f:
            scenario = json.load(f)
        scenario.update(keys)
        with open(self.hv_scenario, "w") as f:
            json.dump(scenario, f)

    def start_hypervisor_daemon(self):
        """The hypervisor's own service, outside the program's process tree:
        it completes work of "complete_later" when its time has come,
        whatever became of the virsh that asked for it. Ended at cleanup."""
        daemon = subprocess.Popen([os.path.join(kxharness.STANDINS, "fake_virsh"), "--daemon", self.hv_scenario],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.daemons.append(daemon)
        return daemon

    def pending_hypervisor_work(self):
        """The work of "complete_later" that the hypervisor has not done yet."""
        state = self.hv_scenario + ".state"
        if not os.path.exists(state):
            return []
        with open(state) as f:
            # The state file is rewritten under a lock: shared, it is read whole.
            fcntl.flock(f, fcntl.LOCK_SH)
            text = f.read()
        return json.loads(text).get("pending", []) if text.strip() else []

    def hypervisor_calls(self, sub_command):
        """The argument lists of the fake virsh's calls of `sub_command`."""
        calls = kxharness.read_records(os.path.join(self.sb.work, "hypervisor.calls"))
        return [c["argv"] for c in calls if c.get("program") == "virsh" and sub_command in c["argv"]]

    def overlays_left(self):
        """The fake hypervisor's disks still on snapshot overlays, by target."""
        state = self.hv_scenario + ".state"
        if not os.path.exists(state):
            return {}
        with open(state) as f:
            return json.load(f).get("overlays", {})

    def run(self, args):
        return self.sb.run(args, env={"KX_FAKE_HV_SCENARIO": self.hv_scenario})

    def backup(self, vm_id, archive, work_dir, backup_type="-1", reference=None):
        """A backup through the media server; the snapshot container is
        work_dir/archive.snap."""
        os.makedirs(work_dir, exist_ok=True)
        args = ["-b", vm_id, backup_type, "-d", work_dir, "-n", archive, "-m", MEDIA, "-T", TASK_ID]
        if reference:
            args += ["-s", reference]
        return self.run(args)

    def restore_args(self, record, base_dir, snapshot, params=None, extra=None):
        """The arguments of a restore of `record` from the snapshot container
        `snapshot`. The program removes the container it was given once it
        is unpacked, so each run gets a copy, as the client hands it over
        for each run."""
        self.restores = getattr(self, "restores", 0) + 1
        given = os.path.join(self.sb.work, "given-%d.snap" % self.restores)
        shutil.copy2(snapshot, given)
        args = ["-r", record, "-M", given, "-m", MEDIA, "-T", TASK_ID] + (extra or [])
        if base_dir is not None:
            args += ["-d", base_dir]
        if params:
            args += ["-e", params]
        return args

    def restore(self, record, base_dir, snapshot, params=None, extra=None):
        """Runs a restore (see restore_args)."""
        return self.run(self.restore_args(record, base_dir, snapshot, params, extra))

    def requests(self, method, path):
        return [r for r in self.vair.requests() if r["method"] == method and r["path"] == path]

    def pool_file(self, name):
        path = os.path.join(self.sb.host_path(POOL_ROOT), name)
        with open(path, "rb") as f:
            return f.read()


class BackedUpClusterMixin:
    """For the restore suites (with kxharness.SandboxTestCase): backed_up()
    makes the stand-in cluster, a full backup of "web" as "arch1" by the
    program, and the restore's base directory."""

    def backed_up(self, replies=()):
        self.cluster = VmCluster(self.sb, vair_extra={"replies": list(replies)})
        self.addCleanup(self.cluster.stop)
        work = os.path.join(self.sb.work, "backup")
        r = self.cluster.backup("vm-1", "arch1", work)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.snapshot = os.path.join(work, "arch1.snap")
        self.base = os.path.join(self.sb.work, "restore")
        os.makedirs(self.base)


class WaitingDataMoverMixin:
    """For the suites that signal a running program (with
    kxharness.SandboxTestCase): the stand-in cluster, and a data mover that
    creates self.ready once it runs, waits for self.go and records its calls
    and the signals it gets in self.kxfd_calls."""

    # A suite of a VM with other disks gives a VmCluster of other VMS.
    cluster_class = VmCluster

    def setUp(self):
        super().setUp()
        self.cluster = self.cluster_class(self.sb)
        self.addCleanup(self.cluster.stop)
        self.ready = os.path.join(self.sb.work, "kxfd.ready")
        self.go = os.path.join(self.sb.work, "kxfd.go")
        self.kxfd_calls = os.path.join(self.sb.work, "kxfd.calls")

    def data_mover_env(self, **extra):
        """The program's environment for such a data mover, plus `extra`."""
        env = {"KX_FAKE_HV_SCENARIO": self.cluster.hv_scenario, "KXFD_RECORD": self.kxfd_calls,
               "KXFD_READY_FILE": self.ready, "KXFD_WAIT_FILE": self.go}
        env.update(extra)
        return env
