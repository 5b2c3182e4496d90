"""A private Tango deployment on this machine for the tests: a MariaDB instance in a scratch
folder, Tango's database server on it, and helpers to register devices and start servers.
Nothing of the system's own MariaDB or Tango is touched."""

import os
import shutil
import socket
import subprocess
import time

SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DATABASEDS = "/usr/lib/tango/DataBaseds"
PASSWORD = "kelvane-test"


def missing():
    """What this machine lacks for a deployment, or None."""
    for path in (SCHEMA, DATABASEDS, shutil.which("mariadbd") or "/usr/sbin/mariadbd",
                 shutil.which("mariadb-install-db") or "/usr/bin/mariadb-install-db"):
        if not os.path.exists(path):
            return "%s is not installed (packages mariadb-server, tango-db)" % path
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if condition():
                return
        except Exception:  # noqa: BLE001 (not up yet)
            pass
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what)


class Deployment:
    def __init__(self, folder):
        self.folder = str(folder)
        self.processes = []
        self.sql_port = free_port()
        self.tango_port = free_port()
        self.env = dict(os.environ, TANGO_HOST="localhost:%d" % self.tango_port)

    def _spawn(self, args, name, env=None):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env or self.env,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    def _sql(self, statements):
        subprocess.run(["mariadb", "-S", self.socket, "-u", "root"], input=statements.encode(),
                       check=True, capture_output=True)

    def start(self):
        data = os.path.join(self.folder, "mariadb")
        self.socket = os.path.join(self.folder, "my.sock")
        subprocess.run(["mariadb-install-db", "--datadir=" + data, "--user=root", "--auth-root-authentication-method=socket"],
                       check=True, capture_output=True)
        self._spawn(["mariadbd", "--no-defaults", "--datadir=" + data, "--socket=" + self.socket,
                     "--port=%d" % self.sql_port, "--bind-address=127.0.0.1", "--user=root",
                     "--pid-file=" + os.path.join(self.folder, "my.pid"), "--skip-log-bin"], "mariadb")
        wait_until(lambda: self._sql("SELECT 1;") or True, "MariaDB")
        self._sql("CREATE DATABASE tango;"
                  "CREATE USER 'tango'@'localhost' IDENTIFIED BY '%s';"
                  "CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '%s';"
                  "GRANT ALL ON tango.* TO 'tango'@'localhost'; GRANT ALL ON tango.* TO 'tango'@'127.0.0.1';"
                  % (PASSWORD, PASSWORD))
        subprocess.run("cd /usr/share/tango-db && mariadb -S %s -u root tango < %s" % (self.socket, SCHEMA),
                       shell=True, check=True, capture_output=True)
        env = dict(self.env, MYSQL_HOST="127.0.0.1:%d" % self.sql_port, MYSQL_USER="tango",
                   MYSQL_PASSWORD=PASSWORD)
        self._spawn([DATABASEDS, "2", "-ORBendPoint", "giop:tcp::%d" % self.tango_port], "databaseds", env)
        import tango
        os.environ["TANGO_HOST"] = self.env["TANGO_HOST"]
        wait_until(lambda: tango.Database().get_info(), "Tango's database server")
        return self

    def register(self, device, server, properties):
        import tango
        db = tango.Database()
        info = tango.DbDevInfo()
        info.name, info._class, info.server = device, "KelvaneCamera", server
        db.add_device(info)
        db.put_device_property(device, {k: [str(v)] for k, v in properties.items()})

    def start_server(self, command, instance):
        return self._spawn(command + [instance], "server-" + instance)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, 15)
                except ProcessLookupError:
                    pass
        for process in reversed(self.processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()

    def log(self, name):
        with open(os.path.join(self.folder, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")
