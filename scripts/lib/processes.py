"""Programs that the Python scripts and tests run in the background (a
symbol table, a monitor, a program that answers), as processes.sh does for
the shell ones: each is started with its output in a file, waited for
until a line of it comes, stopped as Ctrl-C would and killed on every
path. Every wait is bounded.

    with Background(command, out_path) as server:
        if not server.wait_for(b"serving", 60): ...
        status = server.stop()

Background(command, out_path, on_line=f) also hands every line of the
output, as it comes, to f, on a thread of its own (f takes the lines in
order, and none once kill() returned).
"""

import signal
import subprocess
import threading
import time

# How long kill() waits for a killed program, and for the thread that reads
# its output, to end.
KILL_SECONDS = 30


class Background:
    """A program that runs until it is stopped; its standard output (and
    its standard error, unless `stderr` says otherwise) goes to
    `out_path`, its standard input is /dev/null."""

    def __init__(self, command, out_path, on_line=None,
                 stderr=subprocess.STDOUT):
        self.out_path = out_path
        self._on_line = on_line
        self._reader = None
        self._stopping = threading.Event()
        self._out = open(out_path, "wb")
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=self._out, stderr=stderr)
        except BaseException:
            self._out.close()
            raise
        if on_line is not None:
            self._reader = threading.Thread(target=self._follow, daemon=True)
            self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()

    def output(self):
        """All it printed so far, with a Windows program's CRs taken out."""
        with open(self.out_path, "rb") as f:
            return f.read().replace(b"\r\n", b"\n")

    def running(self):
        return self.process.poll() is None

    def wait_for(self, ready, seconds):
        """Waits up to `seconds` until `ready` (bytes) is in the output, or
        the callable `ready` answers true; False when that does not come or
        the program ended without it."""
        def holds():
            return ready() if callable(ready) else ready in self.output()

        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if holds():
                return True
            if not self.running():
                # What it printed before it ended counts.
                if self._reader is not None:
                    self._reader.join(timeout=max(0, deadline -
                                                  time.monotonic()))
                return holds()
            time.sleep(0.05)
        return False

    def stop(self, seconds=30):
        """SIGINT, then its exit status; None when it had to be killed."""
        if self.running():
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self._end_reader()
        return status

    def kill(self):
        """Ends it (SIGKILL) when it still runs, and what reads its output;
        may be called again, and after stop()."""
        if self.running():
            self.process.kill()
        try:
            self.process.wait(timeout=KILL_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        self._end_reader()
        self._out.close()

    def _end_reader(self):
        if self._reader is None:
            return
        # The lines that came before the end are read first.
        self._stopping.set()
        self._reader.join(timeout=KILL_SECONDS)

    def _follow(self):
        """Hands each whole line of the output file to on_line as it
        comes, until the program ended (or kill() asked) and nothing is
        left to read."""
        pending = b""
        with open(self.out_path, "rb") as f:
            while True:
                ended = self._stopping.is_set() or not self.running()
                chunk = f.read(1 << 16)
                if not chunk:
                    if ended:
                        break
                    time.sleep(0.01)
                    continue
                lines = (pending + chunk).split(b"\n")
                pending = lines.pop()
                for line in lines:
                    self._on_line(line + b"\n")
        if pending:
            self._on_line(pending)
