"""Sites an Ansible controller reaches over SSH, for the e2r.fleet collection's tests and
benchmark. Python 3 standard library only.

Each site is a plant of fleet_plant.py (a tool host with its modules' simulators); the
controller is a namespace of its own joined to each site's tool host by a veth pair of its
own (10.99.<n>.1 on the controller, 10.99.<n>.2 at site n). sshd runs inside each tool host,
listening on that link only, with a host key and a user key made for the run in the
network's temporary folder; ansible-playbook runs in the controller namespace. Nothing is
started in the machine's own network namespace, and closing removes what was made (also
when building fails half way).
"""

import json
import os
import shutil
import subprocess
import time

import fleet_plant
import harness
from harness import IP, run

REPO = harness.REPO_ROOT
COLLECTIONS = REPO / "ansible"
PLAYBOOKS = COLLECTIONS / "playbooks"
# The tests' own plays and their stdout callback (one JSON document of every result).
TEST_PLAYS = REPO / "tests" / "e2e" / "ansible"
CALLBACKS = TEST_PLAYS / "callback_plugins"
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"
ANSIBLE_PLAYBOOK = shutil.which("ansible-playbook", path="/usr/bin:/usr/local/bin")
# The managed node's Python: Debian's, which has what the modules import.
SITE_PYTHON = "/usr/bin/python3"


def ansible_unavailable():
    """Why the sites cannot be built here, or None."""
    reason = harness.namespaces_unavailable() or harness.binaries_missing(
        fleet_plant.FLEET, harness.SIM)
    if reason:
        return reason
    if harness.WINE:
        return "needs the Linux build: the sites' e2r-fleet runs natively on their hosts"
    for program, path in (("sshd (openssh-server)", SSHD), ("ssh-keygen", SSH_KEYGEN),
                          ("ansible-playbook (ansible-core)", ANSIBLE_PLAYBOOK)):
        if not path or not os.access(path, os.X_OK):
            return f"needs {program}"
    return None


class Site:
    """One site: its plant, the address its sshd listens on, its folder for files."""

    def __init__(self, name, index, plant, folder):
        self.name, self.index, self.plant, self.folder = name, index, plant, folder
        self.address = f"10.99.{index + 1}.2"
        self.sshd = None

    @property
    def modules(self):
        return [m for host in self.plant.hosts for m in host.modules]

    def records(self, *ips):
        """{ip: raw bytes} of the modules at `ips`, fetched by e2r-fleet get at the site."""
        done = self.plant.fleet("get", "--json", "--interface", fleet_plant.LAN_INTERFACE,
                                *ips)
        if done.status != 0:
            raise AssertionError(done.describe())
        return {row["ip"]: bytes.fromhex(row["raw"]) for row in done.json()}


class Sites:
    """A controller and sites made from `site_hosts`: {name: [PlantHost ...]}, in order;
    the modules' e2r-fleet uses `interfaces` of the tool host (not its link to the
    controller)."""

    def __init__(self, site_hosts, interfaces=(fleet_plant.LAN_INTERFACE,)):
        self.interfaces = list(interfaces)
        harness.install_cleanup()
        self.sites = {}
        self.ctl_ns = None
        self._closed = False
        self._controller_procs = []
        self.tmpdir = None
        try:
            for index, (name, hosts) in enumerate(site_hosts.items()):
                plant = fleet_plant.Plant(hosts)
                if self.tmpdir is None:
                    # The first plant's folder holds the controller's files too: it is
                    # removed with it.
                    self.tmpdir = plant.tmpdir / "ansible"
                    self.tmpdir.mkdir()
                folder = self.tmpdir / name
                folder.mkdir()
                self.sites[name] = Site(name, index, plant, folder)
            self._make_keys()
            self._build_controller()
            for site in self.sites.values():
                self._start_sshd(site)
            self._write_inventory()
        except BaseException:
            self.close()
            raise

    # -- keys, links and sshd

    def _keygen(self, path):
        run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "e2r-test", "-f", str(path)])
        return path.with_suffix(".pub").read_text().strip()

    def _make_keys(self):
        self.user_key = self.tmpdir / "id_ed25519"
        (self.tmpdir / "authorized_keys").write_text(self._keygen(self.user_key) + "\n")
        known = []
        for site in self.sites.values():
            site.host_key = site.folder / "ssh_host_ed25519_key"
            known.append(f"{site.address} {self._keygen(site.host_key)}")
        self.known_hosts = self.tmpdir / "known_hosts"
        self.known_hosts.write_text("\n".join(known) + "\n")

    def _build_controller(self):
        first = next(iter(self.sites.values())).plant
        self.ctl_ns = first.tool_ns[:-len("-tool")] + "-ctl"
        run([IP, "netns", "add", self.ctl_ns])
        run([IP, "-n", self.ctl_ns, "link", "set", "lo", "up"])
        for site in self.sites.values():
            n = site.index + 1
            # Made inside the controller's namespace: the machine's own is not touched.
            run([IP, "-n", self.ctl_ns, "link", "add", f"site{n}", "type", "veth", "peer",
                 "name", "ctl", "netns", site.plant.tool_ns])
            run([IP, "-n", self.ctl_ns, "address", "add", f"10.99.{n}.1/24", "dev", f"site{n}"])
            run([IP, "-n", self.ctl_ns, "link", "set", f"site{n}", "up"])
            run([IP, "-n", site.plant.tool_ns, "address", "add", f"{site.address}/24", "dev",
                 "ctl"])
            run([IP, "-n", site.plant.tool_ns, "link", "set", "ctl", "up"])

    def _start_sshd(self, site):
        config = site.folder / "sshd_config"
        config.write_text("\n".join([
            "Port 22", f"ListenAddress {site.address}", f"HostKey {site.host_key}",
            f"AuthorizedKeysFile {self.tmpdir / 'authorized_keys'}",
            "PermitRootLogin prohibit-password", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
            f"PidFile {site.folder / 'sshd.pid'}", "Subsystem sftp internal-sftp",
            "MaxStartups 50", "MaxSessions 50", ""]))
        log = site.folder / "sshd.log"
        # sshd wants its privilege separation folder in /run, and records logins in
        # /var/log: tmpfs of this mount namespace alone give it both, and the machine's are
        # not touched.
        script = ('mount -t tmpfs -o mode=755 e2r-sshd /run && mkdir -m 755 /run/sshd && '
                  'mount -t tmpfs -o mode=755 e2r-sshd-log /var/log && '
                  f'exec {SSHD} -D -e -f "$0"')
        with open(log, "wb") as err:
            site.sshd = harness._track(subprocess.Popen(
                site.plant.exec_argv(site.plant.tool_ns,
                                     ["unshare", "--mount", "--", "sh", "-c", script, config]),
                stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True))
        deadline = time.monotonic() + 30
        while b"Server listening on" not in log.read_bytes():
            if site.sshd.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"sshd at {site.name} did not start: "
                                   f"{log.read_text(errors='replace')[-1000:]}")
            time.sleep(0.05)

    def _write_inventory(self):
        hosts = {}
        for site in self.sites.values():
            hosts[site.name] = {
                "ansible_host": site.address,
                "e2r_expect": len(site.modules),
                "e2r_journal_dir": str(site.folder / "journals"),
                "e2r_site_folder": str(site.folder),
            }
        inventory = {"all": {
            "vars": {"ansible_user": "root", "ansible_python_interpreter": SITE_PYTHON,
                     "e2r_binary": str(fleet_plant.FLEET),
                     "e2r_bin_dir": str(fleet_plant.FLEET.parent),
                     "e2r_interfaces": self.interfaces},
            "children": {"e2r_sites": {"hosts": hosts}}}}
        self.inventory = self.tmpdir / "inventory.json"
        self.inventory.write_text(json.dumps(inventory, indent=1))

    # -- ansible-playbook in the controller

    def env(self, stdout_callback="e2r_results"):
        home = self.tmpdir / "home"
        home.mkdir(exist_ok=True)
        ssh_args = ("-F /dev/null -o ControlMaster=auto -o ControlPersist=120s "
                    f"-o UserKnownHostsFile={self.known_hosts} -o StrictHostKeyChecking=yes "
                    "-o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=20")
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
            "ANSIBLE_CONFIG": str(self.tmpdir / "no-ansible.cfg"),
            "ANSIBLE_COLLECTIONS_PATH": str(COLLECTIONS),
            "ANSIBLE_INVENTORY": str(self.inventory),
            "ANSIBLE_PRIVATE_KEY_FILE": str(self.user_key),
            "ANSIBLE_SSH_ARGS": ssh_args,
            "ANSIBLE_SSH_CONTROL_PATH_DIR": str(self.tmpdir / "cp"),
            "ANSIBLE_HOST_KEY_CHECKING": "True",
            "ANSIBLE_LOCAL_TEMP": str(self.tmpdir / "local-tmp"),
            "ANSIBLE_REMOTE_TMP": str(self.tmpdir / "remote-tmp"),
            "ANSIBLE_PIPELINING": "True",
            "ANSIBLE_FORKS": "10",
            "ANSIBLE_RETRY_FILES_ENABLED": "False",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_STDOUT_CALLBACK": stdout_callback,
            "ANSIBLE_CALLBACK_PLUGINS": str(CALLBACKS),
            "ANSIBLE_LOAD_CALLBACK_PLUGINS": "1",
            "ANSIBLE_DEPRECATION_WARNINGS": "False",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        return env

    def playbook(self, playbook, *args, extra_vars=None, timeout=300, callback="e2r_results"):
        """ansible-playbook PLAYBOOK ARGS in the controller; a PlaybookRun."""
        argv = [ANSIBLE_PLAYBOOK, str(playbook), *map(str, args)]
        if extra_vars is not None:
            argv += ["--extra-vars", json.dumps(extra_vars)]
        started = time.monotonic()
        proc = harness._track(subprocess.Popen(
            [IP, "netns", "exec", self.ctl_ns, *argv], cwd=self.tmpdir, env=self.env(callback),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True))
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            harness._kill_group(proc.pid)
            out, err = proc.communicate()
            raise AssertionError(f"ansible-playbook {playbook} ran longer than {timeout} s: "
                                 f"{err.decode(errors='replace')[-2000:]}")
        finally:
            harness._untrack(proc)
        return PlaybookRun(argv, proc.returncode, out.decode(errors="replace"),
                           err.decode(errors="replace"), time.monotonic() - started)

    # -- the plants

    def log_marks(self):
        return {name: site.plant.log_mark() for name, site in self.sites.items()}

    def stores_since(self, marks):
        """{site: [store datagrams]} since `marks`."""
        return {name: site.plant.stores_since(marks[name]) for name, site in self.sites.items()}

    def reset(self):
        for site in self.sites.values():
            site.plant.reset()

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.ctl_ns:
            # The SSH control masters ansible left, then the namespace.
            harness._delete_netns(self.ctl_ns)
        for site in self.sites.values():
            if site.sshd is not None:
                harness._kill_group(site.sshd.pid)
                site.sshd.wait(timeout=10)
                harness._untrack(site.sshd)
        for site in reversed(list(self.sites.values())):
            site.plant.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PlaybookRun:
    """A finished ansible-playbook run; with the json callback its document by task."""

    def __init__(self, argv, status, out, err, seconds):
        self.argv, self.status, self.out, self.err = argv, status, out, err
        self.seconds = seconds

    def describe(self):
        return (f"{' '.join(self.argv[-6:])}: status {self.status}\nstdout: "
                f"{self.out[-6000:]}\nstderr: {self.err[-3000:]}")

    def document(self):
        start = self.out.find("{")
        try:
            return json.loads(self.out[start:])
        except ValueError as error:
            raise AssertionError(f"no JSON from the json callback ({error}): "
                                 f"{self.describe()}") from error

    def task(self, name):
        """{host: result} of the task named `name`, over every wave (a play of `serial`
        starts once per batch of hosts)."""
        found = None
        for play in self.document()["plays"]:
            for task in play["tasks"]:
                if task["task"]["name"] == name:
                    found = dict(found or {}, **task["hosts"])
        if found is None:
            raise AssertionError(f"no task {name!r} ran: {self.describe()}")
        return found

    def stats(self):
        return self.document()["stats"]
