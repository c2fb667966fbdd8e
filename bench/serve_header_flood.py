#!/usr/bin/python3
"""Memory of ondrel-release serve under a flood of short header lines.

Starts the development service on a port of its own, floods it with
connections that each send BYTES of five-byte header lines ("X:y") after a
request line, as fast as the service reads them, and prints the service's
VmRSS and VmHWM from /proc/<pid>/status before, after each round and at the
end. Run it from the build folder's parent, or give the tool's path:

    bench/serve_header_flood.py [--tool build/bin/ondrel-release] [--bytes 22000000] [--rounds 1,32]

It needs a releases folder with one package (made here with the tool's own
sample and pack) and the development key from tests/fixtures.
"""
import argparse, os, socket, subprocess, sys, tempfile, threading, time

def status(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as text:
        for line in text:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                figures[name] = int(value.split()[0]) // 1024
    return f"VmRSS {figures['VmRSS']} MB, VmHWM {figures['VmHWM']} MB"

def flood(port, source, size, answers):
    lines = b"X:y\r\n" * (size // 5)
    with socket.socket() as s:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(b"POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines)
        except OSError:
            pass
        try:
            answers.append(s.recv(64).split(b"\r\n")[0].decode() or "closed unanswered")
        except OSError as error:
            answers.append(error.strerror)

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/bin/ondrel-release")
    parser.add_argument("--bytes", type=int, default=22_000_000)
    parser.add_argument("--rounds", default="1,32", help="connections at once in each round")
    parser.add_argument("--port", type=int, default=47899)
    arguments = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "maker.key")
        with open(os.path.join(source, "tests/fixtures/development-release-key.secret")) as fixture, \
                open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as copy:
            copy.write(fixture.read())
        releases = os.path.join(work, "releases")
        os.mkdir(releases)
        common = ["--edition", "Free", "--version", "1.4.0", "--platform", "macos-universal"]
        subprocess.run([arguments.tool, "sample", *common, "--output", os.path.join(work, "bundles")], check=True, capture_output=True)
        subprocess.run([arguments.tool, "pack", *common, "--bundles", os.path.join(work, "bundles"), "--output", releases],
                       check=True, capture_output=True)

        service = subprocess.Popen([arguments.tool, "serve", "--port", str(arguments.port), "--secret", key, "--releases", releases],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            print(service.stdout.readline().decode().strip())
            print(f"at start: {status(service.pid)}")
            for count in (int(c) for c in arguments.rounds.split(",")):
                answers = []
                started = time.monotonic()
                threads = [threading.Thread(target=flood, args=(arguments.port, f"127.0.5.{i + 1}", arguments.bytes, answers))
                           for i in range(count)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                answered = ", ".join(sorted(set(answers)))
                print(f"{count} x {arguments.bytes / 1e6:.0f} MB of header lines in {time.monotonic() - started:.1f} s"
                      f" ({answered}): {status(service.pid)}")
            with open("/proc/loadavg") as load:
                print("load:", " ".join(load.read().split()[:3]))
        finally:
            service.kill()
            service.wait()

if __name__ == "__main__":
    sys.exit(main())
