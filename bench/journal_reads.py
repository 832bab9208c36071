"""The journal's own cost of a log tail's read, in the machine it runs on
(bench/container_log.sh runs it in the container): the newest line of
ssh.service's entries (what the server's Log get asks of the journal, by
the same matches) read 200 times through a handle opened and closed for
each read, and through one handle kept open with its descriptor taken and
its changes processed before each read, in CPU time per read."""
import ctypes
import time

lib = ctypes.CDLL("libsystemd.so.0")
LOCAL_ONLY, SYSTEM = 1, 4


def opened():
    handle = ctypes.c_void_p()
    assert lib.sd_journal_open(ctypes.byref(handle), LOCAL_ONLY | SYSTEM) >= 0
    return handle


def newest(handle, process):
    if process:
        lib.sd_journal_process(handle)
    lib.sd_journal_flush_matches(handle)
    lib.sd_journal_add_match(handle, b"_SYSTEMD_UNIT=ssh.service", 0)
    lib.sd_journal_add_disjunction(handle)
    lib.sd_journal_add_match(handle, b"UNIT=ssh.service", 0)
    lib.sd_journal_add_match(handle, b"_PID=1", 0)
    lib.sd_journal_seek_tail(handle)
    lib.sd_journal_previous(handle)
    data, size = ctypes.c_void_p(), ctypes.c_size_t()
    lib.sd_journal_get_data(handle, b"MESSAGE", ctypes.byref(data), ctypes.byref(size))


N = 200
start = time.process_time()
for _ in range(N):
    h = opened()
    newest(h, False)
    lib.sd_journal_close(h)
each = (time.process_time() - start) * 1000 / N
kept = opened()
lib.sd_journal_get_fd(kept)
start = time.process_time()
for _ in range(N):
    newest(kept, True)
print("journal read of the newest line: opened each time %.3f ms, kept open %.3f ms (CPU, %d reads)"
      % (each, (time.process_time() - start) * 1000 / N, N))
