"""The package as a whole: its files, exports and command line."""

import ast
import os
import subprocess
import sys
import unittest

import support  # noqa: F401  (puts the package on sys.path)
import veltrane
from veltrane import __main__ as command_line

MODULES = ("__init__.py", "__main__.py", "actions.py", "client.py")


class PackageTest(unittest.TestCase):
    def test_modules_parse_as_python_3_7(self):
        for name in MODULES:
            with self.subTest(module=name):
                path = os.path.join(support.PACKAGE_ROOT, "veltrane", name)
                with open(path, "rb") as source:
                    ast.parse(source.read(), filename=path, feature_version=(3, 7))

    def test_version_and_exports(self):
        self.assertEqual(veltrane.__version__, "0.1.0")
        self.assertEqual(veltrane.__all__, [
            "action", "current_task", "Client", "Run", "ActionError", "VeltraneError"])
        for name in veltrane.__all__:
            self.assertTrue(hasattr(veltrane, name), name)

    def test_only_the_standard_library_is_imported(self):
        code = ("import sys, veltrane, veltrane.__main__\n"
                "names = sorted(m.split('.')[0] for m in sys.modules)\n"
                "print('\\n'.join(names))\n")
        done = subprocess.run([sys.executable, "-S", "-c", code], env=support.child_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        outside = {name for name in done.stdout.decode().split()
                   if name not in ("veltrane", "__main__") and name not in sys.builtin_module_names
                   and name not in getattr(sys, "stdlib_module_names", {name})}
        self.assertEqual(outside, set())


class CurrentTaskTest(unittest.TestCase):
    VARIABLES = ("VELTRANE_TASK_ID", "VELTRANE_TASK_KEY", "VELTRANE_TASK_TITLE",
                 "VELTRANE_BOARD_ID", "VELTRANE_BOARD_NAME")

    def setUp(self):
        self.saved = {name: os.environ.pop(name, None) for name in self.VARIABLES}

    def tearDown(self):
        for name, value in self.saved.items():
            os.environ.pop(name, None)
            if value is not None:
                os.environ[name] = value

    def test_no_task_without_an_id(self):
        self.assertIsNone(veltrane.current_task())
        os.environ["VELTRANE_TASK_ID"] = ""
        os.environ["VELTRANE_TASK_KEY"] = "SH-10"
        self.assertIsNone(veltrane.current_task())

    def test_task_from_the_environment(self):
        os.environ["VELTRANE_TASK_ID"] = "c1"
        os.environ["VELTRANE_TASK_TITLE"] = "Light shot 10"
        os.environ["VELTRANE_BOARD_NAME"] = "Shots"
        self.assertEqual(veltrane.current_task(), {
            "id": "c1", "key": "", "title": "Light shot 10", "board_id": "",
            "board_name": "Shots"})


class CommandLineTest(unittest.TestCase):
    USAGE = ("What a helper calls:\n"
             "\n"
             "    python -m veltrane manifest <folder>      the actions a folder declares\n"
             "    python -m veltrane run <file> <action>    one action, for the job on stdin\n")

    def test_wrong_arguments_print_the_usage_and_exit_2(self):
        cases = [[], ["help"], ["manifest"], ["manifest", "a", "b"], ["run", "steps.py"],
                 ["run", "a", "b", "c"], ["RUN", "a", "b"]]
        for args in cases:
            with self.subTest(args=args):
                code, _, out, err = support.run_package(args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, self.USAGE)

    def test_usage_text_is_the_modules(self):
        self.assertEqual(command_line.USAGE, self.USAGE)


if __name__ == "__main__":
    unittest.main()
