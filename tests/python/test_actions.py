"""Declaring actions, the manifest command and the run command."""

import json
import ntpath
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

import support
from veltrane import actions
from veltrane.actions import ActionError, Run, action


def declare(**options):
    """Declares a throwaway function called `fn_id` (default "shot") with the
    options and answers its entry."""
    action_id = options.pop("fn_id", "shot")
    function = (lambda run: None)
    function.__name__ = action_id
    try:
        return action(**options)(function).veltrane_action
    finally:
        del actions._declared[:]


class DeclarationTest(unittest.TestCase):
    def tearDown(self):
        del actions._declared[:]

    def test_bare_declaration_takes_every_default(self):
        @action
        def export_PDF_report(run):
            """

            Writes the report.   
            Second line.
            """

        self.assertEqual(export_PDF_report.veltrane_action, {
            "id": "export_PDF_report", "name": "Export pdf report",
            "description": "Writes the report.", "applies_to": "any", "interactive": False,
            "inputs": []})
        self.assertEqual(actions._declared, [export_PDF_report])

    def test_declaration_returns_the_function_unchanged(self):
        def render(run):
            return 7
        self.assertIs(action(name="Render")(render), render)
        self.assertEqual(render(None), 7)

    def test_names_and_descriptions(self):
        cases = [
            ("derived from the id", {"fn_id": "_make__PREVIEW_"}, "Make  preview", ""),
            ("given name unchanged", {"name": "  render ALL "}, "  render ALL ", ""),
            ("empty name derives", {"name": ""}, "Shot", ""),
            ("name cut to 120", {"name": "n" * 130}, "n" * 120, ""),
            ("description cut to 500", {"description": "d" * 600}, "Shot", "d" * 500),
        ]
        for title, options, name, description in cases:
            with self.subTest(title):
                entry = declare(**options)
                self.assertEqual(entry["name"], name)
                self.assertEqual(entry["description"], description)

    def test_full_declaration(self):
        entry = declare(
            name="Publish", description="Copies renders.", applies_to="board",
            interactive=1, interpreter="maya", folder="yes",
            inputs=["shot_name",
                    {"key": "step", "type": "choice", "options": [1, "b"], "required": "x"},
                    {"key": "frames", "label": "How many", "type": "number", "default": None},
                    {"key": "flag", "type": "boolean", "options": ["dropped"]}],
            outputs=["out_path", {"key": "n", "label": "Count"}])
        self.assertEqual(list(entry), ["id", "name", "description", "applies_to", "interactive",
                                       "inputs", "outputs", "interpreter", "folder"])
        self.assertEqual(entry["interactive"], True)
        self.assertEqual(entry["folder"], True)
        self.assertEqual(entry["inputs"], [
            {"key": "shot_name", "label": "Shot name", "type": "text", "required": False},
            {"key": "step", "label": "Step", "type": "choice", "required": True,
             "options": ["1", "b"]},
            {"key": "frames", "label": "How many", "type": "number", "required": False,
             "default": None},
            {"key": "flag", "label": "Flag", "type": "boolean", "required": False},
        ])
        self.assertEqual(entry["outputs"], [{"key": "out_path", "label": "Out path"},
                                            {"key": "n", "label": "Count"}])

    def test_optional_keys_are_left_out(self):
        entry = declare(interpreter="", folder=False, outputs=[])
        self.assertNotIn("outputs", entry)
        self.assertNotIn("interpreter", entry)
        self.assertNotIn("folder", entry)

    def test_every_check_and_its_message(self):
        cases = [
            ({"fn_id": "9lives"}, "'9lives' cannot be an action id"),
            ({"fn_id": "a" * 81}, repr("a" * 81) + " cannot be an action id"),
            ({"fn_id": "shot-1"}, "'shot-1' cannot be an action id"),
            ({"fn_id": "open"}, "'open' is one of the helper's own actions; rename the function"),
            ({"fn_id": "launch"},
             "'launch' is one of the helper's own actions; rename the function"),
            ({"applies_to": "card"}, "shot: applies_to must be one of any, task, board"),
            ({"inputs": [{"label": "No key"}]}, "shot: every input needs a key"),
            ({"inputs": [{"key": ""}]}, "shot: every input needs a key"),
            ({"inputs": [7]}, "shot: every input needs a key"),
            ({"inputs": [{"key": "when", "type": "date"}]},
             "shot: input 'when' has type 'date'; use one of text, number, boolean, path, choice"),
            ({"inputs": [{"key": "step", "type": "choice"}]},
             "shot: the choice 'step' has no options"),
            ({"inputs": [{"key": "step", "type": "choice", "options": []}]},
             "shot: the choice 'step' has no options"),
            ({"inputs": ["a", {"key": "a", "type": "number"}]}, "shot: two inputs share a key"),
            ({"outputs": [{"label": "x"}]}, "shot: every output needs a key"),
            ({"outputs": [None]}, "shot: every output needs a key"),
        ]
        for options, message in cases:
            with self.subTest(message):
                with self.assertRaises(ActionError) as caught:
                    declare(**options)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(actions._declared, [])

    def test_longest_id_is_accepted(self):
        self.assertEqual(declare(fn_id="_" + "a" * 79)["id"], "_" + "a" * 79)


class RunObjectTest(unittest.TestCase):
    def setUp(self):
        self.saved_folder = os.environ.pop("VELTRANE_FOLDER", None)

    def tearDown(self):
        os.environ.pop("VELTRANE_FOLDER", None)
        if self.saved_folder is not None:
            os.environ["VELTRANE_FOLDER"] = self.saved_folder

    def test_empty_job(self):
        run = Run({})
        self.assertEqual((run.job_id, run.inputs, run.task, run.board, run.requested_by,
                          run.roots, run.folder), ("", {}, None, None, {}, {}, ""))

    def test_board_comes_from_the_task_without_one(self):
        run = Run({"context": {"task": {"id": "c1", "board_name": "Shots"}}})
        self.assertEqual(run.board, {"id": "", "name": "Shots"})
        run = Run({"context": {"task": {"id": "c1", "board_id": "b0"},
                               "board": {"id": "b1", "name": "Main"}}})
        self.assertEqual(run.board, {"id": "b1", "name": "Main"})

    def test_folder_falls_back_to_the_environment(self):
        os.environ["VELTRANE_FOLDER"] = "/from/env"
        self.assertEqual(Run({"folder": ""}).folder, "/from/env")
        self.assertEqual(Run({"folder": "/from/job"}).folder, "/from/job")

    def test_local(self):
        run = Run({"roots": {"proj": "/mnt/projects", "ab": "/mnt/ab"}})
        join = os.path.join
        cases = [
            ("proj:", "/mnt/projects"),
            ("proj:a//b/./c", join("/mnt/projects", "a", "b", "c")),
            ("proj:a\\b", join("/mnt/projects", "a", "b")),
            ("proj:...", join("/mnt/projects", "...")),
            ("C:\\Work", "C:\\Work"),
            ("https://example.com/x", "https://example.com/x"),
            ("proj://server/x", "proj://server/x"),
            ("Proj:x", "Proj:x"),
            ("/plain/path", "/plain/path"),
        ]
        for given, expected in cases:
            with self.subTest(given):
                self.assertEqual(run.local(given), expected)
        self.assertIsNone(run.local(None))
        self.assertEqual(run.local(42), 42)

    def test_local_keeps_every_part_below_the_root_by_windows_rules(self):
        # By Windows rules a part such as "C:" would start a path of its own.
        run = Run({"roots": {"proj": "D:\\Projects\\"}})
        with mock.patch.object(actions.os, "path", ntpath), \
                mock.patch.object(actions.os, "sep", "\\"):
            self.assertEqual(run.local("proj:C:/Windows/x"), "D:\\Projects\\C:\\Windows\\x")
            self.assertEqual(run.local("proj:a/b"), "D:\\Projects\\a\\b")

    def test_local_refusals(self):
        run = Run({"roots": {"proj": "/mnt/projects"}})
        cases = [
            ("proj:a/../b", "proj:a/../b climbs out of its storage root"),
            ("proj:..", "proj:.. climbs out of its storage root"),
            ("nosuch:x", "This computer does not see the storage root nosuch"),
        ]
        for given, message in cases:
            with self.subTest(given):
                with self.assertRaises(ActionError) as caught:
                    run.local(given)
                self.assertEqual(str(caught.exception), message)

    def test_portable(self):
        base = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, base)
        projects = os.path.join(base, "projects")
        nested = os.path.join(projects, "shows")
        os.makedirs(os.path.join(nested, "alpha"))
        os.makedirs(os.path.join(projects, "..dots"))
        os.symlink(os.path.join(nested, "alpha"), os.path.join(base, "link"))
        run = Run({"roots": {"proj": projects, "shows": nested}})
        cases = [
            (projects, "proj:"),
            (os.path.join(nested, "alpha"), "shows:alpha"),  # the longest root first
            (os.path.join(base, "link"), "shows:alpha"),     # links resolved
            (os.path.join(projects, "..dots"), "proj:..dots"),
            (base, base),
        ]
        for given, expected in cases:
            with self.subTest(given):
                self.assertEqual(run.portable(given), expected)


class ManifestTest(unittest.TestCase):
    def manifest(self, folder):
        code, lines, out, err = support.run_package(["manifest", folder])
        self.assertEqual(code, 0, err)
        self.assertEqual(len(lines), 1, out)
        return lines[0], out

    def test_studio_fixture(self):
        answer, out = self.manifest(os.path.join(support.FIXTURES, "studio"))
        self.assertEqual(list(answer), ["actions", "errors"])
        self.assertEqual([(a["id"], a["file"]) for a in answer["actions"]], [
            ("publish_shot", "a_publish.py"),
            ("export_PDF_report", "a_publish.py"),
            ("send_for_review", "b_review.py"),
        ])
        self.assertEqual(list(answer["actions"][0])[-1], "file")
        self.assertEqual(answer["actions"][0]["inputs"][3],
                         {"key": "frames", "label": "Frames", "type": "number",
                          "required": False, "default": None})
        syntax = compile_error(os.path.join(support.FIXTURES, "studio", "c_broken.py"))
        self.assertEqual(answer["errors"], [
            {"file": "b_review.py",
             "error": "export_PDF_report is already an action in a_publish.py"},
            {"file": "c_broken.py", "error": syntax},
            {"file": "d_raises.py", "error": "ConnectionError: the licence server is down (line 5)"},
            {"file": "e_reserved.py",
             "error": "'open' is one of the helper's own actions; rename the function"},
        ])
        # One line, default separators, only ASCII.
        self.assertTrue(out.endswith("}\n") and out.count("\n") == 1)
        self.assertIn('"id": "publish_shot", "name"', out)

    def test_empty_folder(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.assertEqual(self.manifest(folder)[0], {"actions": [], "errors": []})

    def test_prints_do_not_reach_the_answer_and_text_is_escaped(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "loud.py"), "w", encoding="utf-8") as file:
            file.write("import os\nfrom veltrane import action\nprint('hello')\n"
                       "os.write(1, b'native\\n')\n\n"
                       "@action(name='Caf\\u00e9')\ndef cafe(run):\n    pass\n")
        code, lines, out, err = support.run_package(["manifest", folder])
        self.assertEqual(code, 0)
        self.assertIn("hello", err)
        self.assertIn("native", err)
        self.assertIn('"name": "Caf\\u00e9"', out)
        self.assertEqual(lines[0]["actions"][0]["name"], "Caf\u00e9")

    def test_declarations_never_leak_into_the_next_file(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "a.py"), "w") as file:
            file.write("from veltrane import action\n\n@action\ndef first(run):\n    pass\n\n"
                       "raise KeyError('late')\n")
        with open(os.path.join(folder, "b.py"), "w") as file:
            file.write("from veltrane import action\n\n@action\ndef second(run):\n    pass\n")
        answer, _ = self.manifest(folder)
        self.assertEqual([a["id"] for a in answer["actions"]], ["second"])
        self.assertEqual(answer["errors"], [{"file": "a.py", "error": "KeyError: 'late' (line 7)"}])

    def test_a_file_that_exits_while_loading_is_one_broken_file(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "a.py"), "w") as file:
            file.write("from veltrane import action\n\n@action\ndef first(run):\n    pass\n\n"
                       "raise SystemExit(3)\n")
        with open(os.path.join(folder, "b.py"), "w") as file:
            file.write("import sys\nfrom veltrane import action\n\n@action\ndef second(run):\n"
                       "    pass\n\nif False:\n    sys.exit()\n")
        answer, _ = self.manifest(folder)
        self.assertEqual([a["id"] for a in answer["actions"]], ["second"])
        self.assertEqual(answer["errors"], [{"file": "a.py", "error": "SystemExit: 3 (line 7)"}])

    def test_missing_folder_fails_without_an_answer(self):
        code, lines, out, err = support.run_package(["manifest", "/no/such/folder"])
        self.assertNotEqual(code, 0)
        self.assertEqual(out, "")
        self.assertIn("Traceback", err)


def compile_error(path):
    """The one-line text that this Python gives for the syntax error in path."""
    with open(path) as file:
        source = file.read()
    try:
        compile(source, path, "exec")
    except SyntaxError as error:
        return "SyntaxError: {} (line {})".format(error.msg, error.lineno)
    raise AssertionError("no syntax error in " + path)


class RunCommandTest(unittest.TestCase):
    STEPS = os.path.join(support.FIXTURES, "run", "steps.py")

    def run_action(self, action_id, job=None, raw=None, **env):
        stdin = raw if raw is not None else json.dumps(job or {}).encode("utf-8")
        return support.run_package(["run", self.STEPS, action_id], stdin=stdin, **env)

    def test_inputs_are_filled(self):
        cases = [
            ("defaults for missing, null and empty", {"shot": "sh010", "count": ""},
             {"shot": "sh010", "count": 0, "note": None}),
            ("given values stay, undeclared keys stay", {"shot": "x", "count": 5, "extra": [1]},
             {"shot": "x", "count": 5, "note": None, "extra": [1]}),
            ("types are not checked", {"shot": 12, "count": "many", "note": "n"},
             {"shot": 12, "count": "many", "note": "n"}),
        ]
        for title, inputs, expected in cases:
            with self.subTest(title):
                code, lines, _, err = self.run_action("fill_inputs", {"inputs": inputs})
                self.assertEqual(code, 0, err)
                self.assertEqual(lines, [{"type": "result", "outputs": {"inputs": expected}}])

    def test_a_missing_required_input_names_its_label(self):
        for given in ({}, {"shot": None}, {"shot": ""}):
            with self.subTest(given=given):
                code, lines, _, _ = self.run_action("fill_inputs", {"inputs": given})
                self.assertEqual(code, 1)
                self.assertEqual(lines, [{"type": "error",
                                          "message": "The input 'Shot name' is missing"}])

    def test_progress_and_log_lines_are_cut_and_clamped(self):
        code, lines, out, err = self.run_action("chatty")
        self.assertEqual(code, 0, err)
        self.assertEqual(lines, [
            {"type": "progress", "message": "too far", "progress": 1.0},
            {"type": "progress", "message": "back", "progress": 0.0},
            {"type": "progress", "message": "no fraction"},
            {"type": "progress", "message": "p" * 300, "progress": 0.25},
            {"type": "log", "message": "l" * 2000},
            {"type": "result", "outputs": {"done": True}},
        ])
        self.assertIn("printed by the action", err)
        self.assertNotIn("printed", out)

    def test_outputs(self):
        cases = [("returns_list", {"result": [1, 2]}), ("returns_nothing", {})]
        for action_id, outputs in cases:
            with self.subTest(action_id):
                code, lines, _, _ = self.run_action(action_id)
                self.assertEqual((code, lines), (0, [{"type": "result", "outputs": outputs}]))

    def test_failures(self):
        cases = [
            ("returns_set", None, "TypeError: Object of type set is not JSON serializable"),
            ("fails", None, "IndexError: list index out of range (line 44)"),
            ("refuses", None, "Pick a shot first"),
            ("multiline_failure", None, "ValueError: first line second line (line 60)"),
            ("no_such", None, "steps.py declares no action 'no_such'"),
            ("chatty", b"not json", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
            # Only an empty input stands for an empty job.
            ("chatty", b" \n", "JSONDecodeError: Expecting value: line 2 column 1 (char 2)"),
        ]
        for action_id, raw, message in cases:
            with self.subTest(action_id):
                code, lines, _, err = self.run_action(action_id, raw=raw)
                self.assertEqual(code, 1)
                self.assertEqual(lines, [{"type": "error", "message": message}])
                self.assertIn("Traceback", err)

    def test_an_exit_by_the_action_gives_no_answer(self):
        code, lines, _, _ = self.run_action("exits")
        self.assertEqual(code, 3)
        self.assertEqual(lines, [{"type": "progress", "message": "leaving", "progress": 0.5}])

    def test_empty_input_is_an_empty_job(self):
        code, lines, _, _ = self.run_action("surroundings", raw=b"")
        self.assertEqual(lines, [{"type": "result", "outputs": {
            "job_id": "", "task": None, "board": None, "requested_by": {}, "roots": {},
            "folder": ""}}])

    def test_the_action_sees_its_job(self):
        job = {"id": "j1", "action": "surroundings", "inputs": {},
               "context": {"task": {"id": "c1", "key": "SH-1", "title": "T", "board_id": "b1",
                                    "board_name": "Shots"},
                           "requested_by": {"id": "u1", "name": "Ada"}},
               "roots": {"proj": "/mnt/p"}, "folder": ""}
        code, lines, _, err = self.run_action("surroundings", job, VELTRANE_FOLDER="/env/folder")
        self.assertEqual(code, 0, err)
        self.assertEqual(lines[0]["outputs"], {
            "job_id": "j1", "task": job["context"]["task"], "board": {"id": "b1", "name": "Shots"},
            "requested_by": {"id": "u1", "name": "Ada"}, "roots": {"proj": "/mnt/p"},
            "folder": "/env/folder"})

    def test_a_file_that_fails_to_load(self):
        broken = os.path.join(support.FIXTURES, "studio", "d_raises.py")
        code, lines, _, _ = support.run_package(["run", broken, "anything"])
        self.assertEqual(code, 1)
        self.assertEqual(lines, [{"type": "error",
                                  "message": "ConnectionError: the licence server is down (line 5)"}])


if __name__ == "__main__":
    unittest.main()
