"""The processes and networks the tests have started, so that every way out of a run (the
end of a with block, the interpreter's exit, SIGTERM or SIGHUP) ends and removes them; and
short helper commands."""

import atexit
import os
import signal
import subprocess
import threading

from settings import DEFAULT_TIMEOUT

_live_processes = set()
_live_networks = set()
_registry_lock = threading.Lock()
_cleanup_installed = False
_handlers_installed = False


def _kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _cleanup_all():
    with _registry_lock:
        processes = list(_live_processes)
        networks = list(_live_networks)
    for popen in processes:
        if popen.poll() is None:
            _kill_group(popen.pid)
            try:
                popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    for net in networks:
        net.close()


def _on_fatal_signal(signum, _frame):
    _cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def install_cleanup():
    """Makes the interpreter's exit and SIGTERM/SIGHUP end what is still registered. Done
    once, when the first process or network is registered (or by NetworkCase), never at
    import: a program that only imports the harness keeps its own handlers."""
    global _cleanup_installed, _handlers_installed
    with _registry_lock:
        first, _cleanup_installed = not _cleanup_installed, True
        # Signal handlers can only be set from the main thread: from another, the next
        # call from the main thread sets them; the exit hook covers the rest meanwhile.
        handlers = (not _handlers_installed
                    and threading.current_thread() is threading.main_thread())
        _handlers_installed = _handlers_installed or handlers
    if first:
        atexit.register(_cleanup_all)
    if handlers:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, _on_fatal_signal)


def _track(popen):
    install_cleanup()
    with _registry_lock:
        _live_processes.add(popen)
    return popen


def _untrack(popen):
    with _registry_lock:
        _live_processes.discard(popen)


def track_network(net):
    install_cleanup()
    with _registry_lock:
        _live_networks.add(net)


def untrack_network(net):
    with _registry_lock:
        _live_networks.discard(net)


def run(argv, timeout=DEFAULT_TIMEOUT, check=True, input=None):
    """Runs a short helper command and returns its completed process."""
    done = subprocess.run(argv, input=input, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(
            f"{' '.join(map(str, argv))} failed ({done.returncode}): "
            f"{done.stderr.decode(errors='replace').strip()}"
        )
    return done
