#!/usr/bin/python3
"""The parts of the desktop road that keep the machine as it was (desktop_lab.py): the hosts file
edited byte for byte, the run folders that tell a crashed run from a live one, and the clean-up
that ends only the run's own processes. No network and, but for the mount point, no root.

Usage: desktop_lab_test.py [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_lab  # noqa: E402
from desktop_lab import RunFolder, clean_leftovers, replace_file, with_line, without_lines  # noqa: E402
from tindrel_lab import wait_for  # noqa: E402

LINE = b"10.98.0.1\tlab.signin.example\t# tindrel local network tdlab123"
MARK = b"# tindrel local network tdlab123"


def ours(line):
    return line.endswith(MARK)


class HostsBytes(unittest.TestCase):
    CASES = {
        "line feeds": b"127.0.0.1 localhost\n::1 localhost\n",
        "CRLF": b"127.0.0.1 localhost\r\n::1 localhost\r\n",
        "no final line ending": b"127.0.0.1 localhost\n10.1.2.3 printer",
        "CRLF without a final one": b"127.0.0.1 localhost\r\n10.1.2.3 printer",
        "not UTF-8": b"127.0.0.1 localhost\n# caf\xe9 \xff\xfe\x80\n",
        "a final bare CR": b"127.0.0.1 localhost\r",
        "empty": b"",
    }

    def test_the_line_comes_in_the_files_own_ending_and_goes_leaving_every_other_byte(self):
        for name, original in self.CASES.items():
            with self.subTest(name):
                added = with_line(original, LINE)
                ending = b"\r\n" if b"\r\n" in original else b"\n"
                self.assertIn(LINE, added.splitlines())
                self.assertTrue(added.startswith(original), added)
                self.assertEqual(added.count(b"\r\n"), original.count(b"\r\n") + (ending == b"\r\n"))
                self.assertEqual(without_lines(added, ours), original)

    def test_only_the_runs_own_line_goes(self):
        other_run = b"10.98.0.1\tlab.signin.example\t# tindrel local network tdlab1234"
        original = b"127.0.0.1 localhost\n" + other_run + b"\n"
        both = with_line(original, LINE)
        self.assertEqual(without_lines(both, ours), original)
        # Lines of earlier runs, whichever: what the set-up removes before it adds its own.
        self.assertEqual(without_lines(both, lambda line: desktop_lab.HOSTS_MARK.encode() in line),
                         b"127.0.0.1 localhost\n")


class ReplaceFile(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tindrel-hosts-")
        self.path = os.path.join(self.directory, "hosts")
        with open(self.path, "wb") as f:
            f.write(b"127.0.0.1 localhost\r\n")
        os.chmod(self.path, 0o751)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def read(self, path=None):
        with open(path or self.path, "rb") as f:
            return f.read()

    def test_a_new_file_takes_the_name_with_the_old_ones_mode_and_nothing_is_left_beside_it(self):
        inode = os.stat(self.path).st_ino
        self.assertTrue(replace_file(self.path, lambda data: with_line(data, LINE)))
        self.assertEqual(self.read(), b"127.0.0.1 localhost\r\n" + LINE + b"\r\n")
        self.assertNotEqual(os.stat(self.path).st_ino, inode)
        self.assertEqual(os.stat(self.path).st_mode & 0o7777, 0o751)
        self.assertEqual(os.listdir(self.directory), ["hosts"])
        self.assertFalse(replace_file(self.path, lambda data: data))

    def test_through_a_link_the_file_is_edited_and_the_link_stays(self):
        link = os.path.join(self.directory, "link")
        os.symlink(self.path, link)
        replace_file(link, lambda data: with_line(data, LINE))
        self.assertTrue(os.path.islink(link))
        self.assertIn(LINE, self.read())

    def test_an_edit_made_meanwhile_is_kept(self):
        calls = []

        def transform(data):
            calls.append(data)
            if len(calls) == 1:
                # Someone else edits the file between this edit's read and its rename.
                with open(self.path, "ab") as f:
                    f.write(b"10.1.2.3 printer\r\n")
            return with_line(data, LINE)

        replace_file(self.path, transform)
        self.assertEqual(len(calls), 2)
        self.assertEqual(self.read(), b"127.0.0.1 localhost\r\n10.1.2.3 printer\r\n" + LINE + b"\r\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount")
    def test_a_mount_point_is_rewritten_in_place(self):
        # As a container's /etc/hosts: a file bound over another, which no rename can replace.
        target = os.path.join(self.directory, "mounted")
        with open(target, "wb") as f:
            f.write(b"127.0.0.1 localhost\n")
        script = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); import desktop_lab; "
                  f"desktop_lab.replace_file({target!r}, lambda d: desktop_lab.with_line(d, {LINE!r})); "
                  f"print(open({target!r}, 'rb').read())")
        result = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount --bind "$1" "$2" && exec "$3" -c "$4"', "sh",
                                 self.path, target, sys.executable, script], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Written through the mount, into the file bound there.
        self.assertEqual(self.read(), b"127.0.0.1 localhost\r\n" + LINE + b"\r\n")
        self.assertEqual(self.read(target), b"127.0.0.1 localhost\n")


class Runs(unittest.TestCase):
    """Run folders under a root of the test's own."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tindrel-runs-")
        self.said = []
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def run_folder(self, tag, state=None):
        folder = RunFolder(self.root, tag)
        folder.create()
        folder.save({"tag": tag, "pid": 1, "started": 0, "namespaces": [], "links": [], "hosts": None,
                     "netns_dirs": [], "app": None, **(state or {})})
        os.mkdir(os.path.dirname(folder.program), 0o750)
        shutil.copyfile("/bin/sleep", folder.program)
        os.chmod(folder.program, 0o755)
        return folder

    def start(self, argv, env=None):
        process = subprocess.Popen(argv, env=env)
        self.processes.append(process)
        return process

    def test_a_run_whose_lock_is_free_is_cleaned_up_and_a_live_one_is_left_alone(self):
        crashed = self.run_folder("tdlab1")
        crashed.release()  # as a run that was killed: the lock goes with its process
        live = self.run_folder("tdlab2")
        os.mkdir(os.path.join(self.root, "not-a-run"))
        node = self.start([crashed.program, "600"])
        live_node = self.start([live.program, "600"])
        other = self.start(["/bin/sleep", "600"])
        self.assertTrue(wait_for(lambda: desktop_lab.is_run_process(node.pid, crashed.program, None, ""), 10, 0.05))

        clean_leftovers(self.root, self.said.append)

        self.assertEqual(sorted(os.listdir(self.root)), ["not-a-run", "tdlab2"])
        self.assertTrue(any("tdlab1" in line and "ended without taking it down" in line for line in self.said),
                        self.said)
        self.assertFalse(any("tdlab2" in line for line in self.said), self.said)
        self.assertIsNotNone(node.wait(5))
        self.assertIsNone(live_node.poll())
        self.assertIsNone(other.poll())
        live.release()

    def test_the_app_of_a_run_is_known_by_the_runs_program_in_its_environment(self):
        folder = self.run_folder("tdlab3")
        app = os.path.join(self.root, "app")
        shutil.copyfile("/bin/sleep", app)
        os.chmod(app, 0o755)
        folder.save(dict(folder.state, app=app))
        variable = desktop_lab.NODE_PROGRAM_VARIABLE
        ours_ = self.start([app, "600"], env={variable: folder.program})
        another_runs = self.start([app, "600"], env={variable: folder.program + "x"})
        self.assertTrue(wait_for(lambda: os.path.exists(f"/proc/{ours_.pid}/exe")
                                 and os.readlink(f"/proc/{ours_.pid}/exe") == app, 10, 0.05))
        folder.release()

        clean_leftovers(self.root, self.said.append)

        self.assertIsNotNone(ours_.wait(5))
        self.assertIsNone(another_runs.poll())

    def test_names_that_a_run_does_not_make_are_not_touched(self):
        keep = tempfile.mkdtemp(prefix="tindrel-keep-")
        try:
            folder = self.run_folder("tdlab4", {"netns_dirs": [keep, "/etc/netns/other", "/etc/netns/tdlab4b/../x"],
                                                "namespaces": ["eth0", "tdlab40x"], "links": ["lo"],
                                                "hosts": keep + "/hosts"})
            folder.release()
            namespaces, links, netns_dirs, hosts, _ = desktop_lab._valid(folder.state, "tdlab4")
            self.assertEqual((namespaces, links, netns_dirs, hosts), ([], [], [], None))
            clean_leftovers(self.root, self.said.append)
            self.assertTrue(os.path.isdir(keep))
            self.assertEqual(os.listdir(self.root), [])
        finally:
            shutil.rmtree(keep, ignore_errors=True)

    def test_state_names_everything_before_it_is_made(self):
        folder = self.run_folder("tdlab5", {"namespaces": ["tdlab5h"]})
        with open(os.path.join(folder.path, "state.json")) as f:
            self.assertEqual(json.load(f)["namespaces"], ["tdlab5h"])
        self.assertEqual(os.stat(os.path.join(folder.path, "state.json")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(folder.work_dir).st_mode & 0o777, 0o700)
        # A second holder of the same run cannot take it.
        with self.assertRaises(FileExistsError):
            RunFolder(self.root, "tdlab5").create()
        self.assertIsNone(desktop_lab._lock(os.path.join(folder.path, "lock")))
        folder.release()
        lock = desktop_lab._lock(os.path.join(folder.path, "lock"))
        self.assertIsNotNone(lock)
        os.close(lock)


if __name__ == "__main__":
    unittest.main(verbosity=2)
