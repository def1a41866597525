"""A real browser for the page's tests: Debian's chromium under its chromedriver, driven by
Selenium (python3-selenium), headless, inside a network namespace of the harness.

The driver, and the browser it starts, run with `ip netns exec` in the namespace given (the
plant's tool host), so that 127.0.0.1 is that namespace's own and whatever the browser sends
stays in the plant. The test's process stays where it is: the sockets it opens to the driver
(and to the server under test) are made by one thread that has joined the namespace
(setns moves only the thread that calls it), and a socket stays in the namespace it was made
in whichever thread then uses it.
"""

import ctypes
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import harness

CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")
CLONE_NEWNET = 0x40000000

try:
    import urllib3
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException,  # noqa: F401
                                            TimeoutException)
    from selenium.webdriver.common.by import By  # noqa: F401
    from selenium.webdriver.common.keys import Keys  # noqa: F401
    from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: F401
    SELENIUM_MISSING = None
except ImportError as error:  # the suite skips and says why
    SELENIUM_MISSING = f"needs python3-selenium ({error})"


def browser_missing():
    """Why no browser test can run here, or None."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not path.exists():
            return f"needs {package} ({path} missing; scripts/ensure-packages installs it)"
    return SELENIUM_MISSING


class NamespaceThread:
    """A thread inside network namespace `ns` that runs what `call` gives it: sockets made
    there belong to the namespace."""

    def __init__(self, ns):
        self._jobs = queue.Queue()
        ready = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(ns, ready), daemon=True,
                                        name=f"netns {ns}")
        self._thread.start()
        error = ready.get()
        if error is not None:
            raise error

    def _run(self, ns, ready):
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                errno = ctypes.get_errno()
                ready.put(OSError(errno, f"setns {ns}: {os.strerror(errno)}"))
                return
        finally:
            os.close(fd)
        ready.put(None)
        while True:
            job = self._jobs.get()
            if job is None:
                return
            fn, answer = job
            try:
                answer.put((True, fn()))
            except BaseException as error:  # handed to the caller
                answer.put((False, error))

    def call(self, fn):
        answer = queue.Queue()
        self._jobs.put((fn, answer))
        ok, value = answer.get()
        if not ok:
            raise value
        return value

    def connect(self, address, timeout):
        return self.call(lambda: socket.create_connection(address, timeout=timeout))

    def stop(self):
        self._jobs.put(None)
        self._thread.join(timeout=10)


def _connection_manager_in(ns_thread):
    """A urllib3 pool manager whose connections are made inside the namespace."""

    class Connection(urllib3.connection.HTTPConnection):
        def _new_conn(self):
            return ns_thread.call(super()._new_conn)

    class Pool(urllib3.HTTPConnectionPool):
        ConnectionCls = Connection

    class Remote(ChromiumRemoteConnection):
        def _get_connection_manager(self):
            manager = super()._get_connection_manager()
            manager.pool_classes_by_scheme = {"http": Pool}
            return manager

    return Remote


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """Headless chromium in namespace `ns` of `net`, a fresh profile each time; `driver` is
    Selenium's WebDriver. Screenshots go to `shots` (a folder)."""

    FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-default-apps", "--disable-extensions",
             "--disable-dev-shm-usage", "--mute-audio", "--password-store=basic",
             "--disable-features=MediaRouter,OptimizationHints,Translate",
             "--window-size=1280,800")

    def __init__(self, net, ns, shots, downloads=None):
        self.shots = Path(shots)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.profile = Path(tempfile.mkdtemp(prefix="e2r-page-profile-"))
        self.downloads = Path(downloads or self.profile / "downloads")
        self.downloads.mkdir(parents=True, exist_ok=True)
        self.driver = None
        self._service = None
        self.context = None  # a function: what the message of a wait that timed out adds
        self.ns = NamespaceThread(ns)
        try:
            self._start(net, ns)
        except BaseException:
            self.close()
            raise

    def _start(self, net, ns):
        port = self.ns.call(_free_port)
        self._service_log = open(self.profile / "chromedriver.log", "wb")
        self._service = harness._track(subprocess.Popen(
            net.exec_argv(ns, [CHROMEDRIVER, f"--port={port}", "--allowed-ips=127.0.0.1"]),
            stdin=subprocess.DEVNULL, stdout=self._service_log, stderr=subprocess.STDOUT,
            start_new_session=True))
        deadline = time.monotonic() + 60
        while True:
            if self._service.poll() is not None:
                raise RuntimeError(f"chromedriver ended with {self._service.returncode}")
            try:
                self.ns.connect(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("chromedriver did not listen within 60 s")
                time.sleep(0.2)
        options = webdriver.ChromeOptions()
        options.binary_location = str(CHROMIUM)
        for flag in self.FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={self.profile / 'profile'}")
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root; as any other user it stays on.
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {
            "download.default_directory": str(self.downloads),
            "download.prompt_for_download": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        remote = _connection_manager_in(self.ns)(f"http://127.0.0.1:{port}", "goog", "chrome")
        self.driver = webdriver.Remote(command_executor=remote, options=options)
        # The browser shares the test's file system: a file input takes the path as it is.
        self.driver.file_detector = UselessFileDetector()
        self.driver.set_window_size(1280, 800)
        self.cdp("Browser.setDownloadBehavior",
                 {"behavior": "allow", "downloadPath": str(self.downloads)})

    def cdp(self, command, params=None):
        """A command of the browser's DevTools protocol."""
        return self.driver.execute("executeCdpCommand",
                                   {"cmd": command, "params": params or {}})["value"]

    def wait(self, condition, timeout=60, message=""):
        """Waits until `condition(driver)` is true (no upper bound on speed: a generous
        limit only ends a test that would otherwise hang). At the limit the message carries
        `context()` too (the server's exit status and the tail of its standard error)."""
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(condition,
                                                                                  message)
        except TimeoutException as timeout_error:
            if self.context is None:
                raise
            raise TimeoutException(f"{message}; {self.context()}") from timeout_error

    def wait_quietly(self, condition, timeout=60):
        """As `wait`, but False at the limit instead of an exception."""
        try:
            self.wait(condition, timeout)
            return True
        except TimeoutException:
            return False

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def screenshot(self, name):
        path = self.shots / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser")
                if entry.get("level") == "SEVERE"]

    def close(self):
        try:
            if self.driver is not None:
                try:
                    self.driver.quit()
                except Exception:  # the browser may be gone already; the group goes below
                    pass
            if self._service is not None:
                harness._kill_group(self._service.pid)
                self._service.wait(timeout=10)
                harness._untrack(self._service)
                self._service_log.close()
        finally:
            self.ns.stop()
            shutil.rmtree(self.profile, ignore_errors=True)
