"""Declaring actions, loading action files, the manifest and running one action.

The helper runs this package as a module (see __main__). Both commands answer
on a channel of their own: the real standard output, set aside before anything
else runs, carries one JSON object per line; whatever an action file or an
application's library prints goes to standard error instead.
"""

import importlib.util
import io
import json
import os
import re
import sys
import traceback

APPLIES_TO = ("any", "task", "board")
INPUT_TYPES = ("text", "number", "boolean", "path", "choice")
RESERVED = ("open", "launch")

_ID = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,79}\Z")
# A path on a storage root, "projects:shows/alpha". A drive letter is one
# character, so never a root name, and an address has "//" after its colon.
_STORED_PATH = re.compile(r"([a-z][a-z0-9_-]{1,39}):(?!//)(.*)\Z", re.DOTALL)
_MODULE_CHAR = re.compile(r"[^\w]")

# The functions declared while one action file loads, in declaration order.
_declared = []

# Where answers go once a command has set the real standard output aside.
_answers = None


class ActionError(Exception):
    """An error in how an action is declared or asked for; its text is shown
    to people unchanged."""


def _label(key):
    text = key.replace("_", " ")
    return text[:1].upper() + text[1:].lower()


def _given(value):
    return value is not None and value != ""


def _describe_inputs(action_id, inputs):
    described = []
    for item in inputs:
        if isinstance(item, str):
            item = {"key": item}
        if not isinstance(item, dict) or not _given(item.get("key")):
            raise ActionError("{}: every input needs a key".format(action_id))
        key = str(item["key"])
        kind = item.get("type")
        if kind is None:
            kind = "text"
        if kind not in INPUT_TYPES:
            raise ActionError("{}: input {!r} has type {!r}; use one of {}".format(
                action_id, key, kind, ", ".join(INPUT_TYPES)))
        entry = {
            "key": key,
            "label": str(item["label"]) if _given(item.get("label")) else _label(key),
            "type": kind,
            "required": bool(item.get("required", False)),
        }
        if "default" in item:
            entry["default"] = item["default"]
        if kind == "choice":
            options = [str(option) for option in (item.get("options") or ())]
            if not options:
                raise ActionError("{}: the choice {!r} has no options".format(action_id, key))
            entry["options"] = options
        described.append(entry)
    keys = [entry["key"] for entry in described]
    if len(set(keys)) != len(keys):
        raise ActionError("{}: two inputs share a key".format(action_id))
    return described


def _describe_outputs(action_id, outputs):
    described = []
    for item in outputs:
        if isinstance(item, str):
            item = {"key": item}
        if not isinstance(item, dict) or not _given(item.get("key")):
            raise ActionError("{}: every output needs a key".format(action_id))
        key = str(item["key"])
        label = str(item["label"]) if _given(item.get("label")) else _label(key)
        described.append({"key": key, "label": label})
    return described


def _first_doc_line(function):
    doc = (function.__doc__ or "").strip()
    return doc.splitlines()[0].strip() if doc else ""


def _declare(function, name, description, inputs, outputs, applies_to, interactive,
             interpreter, folder):
    action_id = function.__name__
    if not _ID.match(action_id):
        raise ActionError("{!r} cannot be an action id".format(action_id))
    if action_id in RESERVED:
        raise ActionError("{!r} is one of the helper's own actions; rename the function".format(
            action_id))
    if applies_to not in APPLIES_TO:
        raise ActionError("{}: applies_to must be one of {}".format(
            action_id, ", ".join(APPLIES_TO)))
    described_inputs = _describe_inputs(action_id, inputs or ())
    described_outputs = _describe_outputs(action_id, outputs or ())

    if _given(name):
        shown = str(name)
    else:
        spaced = action_id.replace("_", " ").strip()
        shown = spaced[:1].upper() + spaced[1:].lower()
    about = str(description) if _given(description) else _first_doc_line(function)
    interpreter = "" if interpreter is None else str(interpreter)

    entry = {
        "id": action_id,
        "name": shown[:120],
        "description": about[:500],
        "applies_to": applies_to,
        "interactive": bool(interactive),
        "inputs": described_inputs,
    }
    if described_outputs:
        entry["outputs"] = described_outputs
    if interpreter:
        entry["interpreter"] = interpreter
    if folder:
        entry["folder"] = True
    function.veltrane_action = entry
    _declared.append(function)
    return function


def action(name=None, description="", inputs=(), outputs=(), applies_to="any",
           interactive=False, interpreter="", folder=False):
    """Declares a function as an action of the workspace.

    Use it as ``@action`` or with options, ``@action(name=..., inputs=[...])``.
    The action's id is the function's name; the function receives a Run and
    returns an object of outputs or None.
    """
    if callable(name):
        # Used bare: the function arrives as the only argument.
        return _declare(name, None, "", (), (), "any", False, "", False)

    def declare(function):
        return _declare(function, name, description, inputs, outputs, applies_to,
                        interactive, interpreter, folder)
    return declare


def _answer(line):
    out = _answers if _answers is not None else sys.stdout
    out.write(json.dumps(line, ensure_ascii=True) + "\n")
    out.flush()


def _open_answer_channel():
    """Sets the real standard output aside for answers; from here on anything
    printed, by Python code or by native libraries, goes to standard error."""
    global _answers
    sys.stdout.flush()
    _answers = io.open(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr


class Run(object):
    """What an action receives: its job, inputs and surroundings."""

    def __init__(self, job):
        job = job if isinstance(job, dict) else {}
        context = job.get("context")
        context = context if isinstance(context, dict) else {}

        self.job_id = job.get("id") if job.get("id") is not None else ""
        inputs = job.get("inputs")
        self.inputs = inputs if isinstance(inputs, dict) else {}

        task = context.get("task")
        self.task = task if isinstance(task, dict) and task else None

        board = context.get("board")
        if isinstance(board, dict) and board:
            self.board = board
        elif self.task is not None:
            self.board = {
                "id": self.task.get("board_id") or "",
                "name": self.task.get("board_name") or "",
            }
        else:
            self.board = None

        requested_by = context.get("requested_by")
        self.requested_by = requested_by if isinstance(requested_by, dict) else {}
        roots = job.get("roots")
        self.roots = roots if isinstance(roots, dict) else {}
        self.folder = job.get("folder") or os.environ.get("VELTRANE_FOLDER") or ""
        self._client = None

    @property
    def client(self):
        """A Client made from the environment on first use: the API as the
        person who asked, limited to the job's board, while the action runs."""
        if self._client is None:
            from .client import Client
            self._client = Client()
        return self._client

    def progress(self, fraction=None, message=""):
        """Reports progress: an optional fraction from 0 to 1 and a message."""
        line = {"type": "progress", "message": str(message)[:300]}
        if fraction is not None:
            line["progress"] = min(1.0, max(0.0, float(fraction)))
        _answer(line)

    def log(self, message):
        """Writes a line into the helper's log."""
        _answer({"type": "log", "message": str(message)[:2000]})

    def local(self, path):
        """A stored path ("projects:shows/alpha") as this computer finds it;
        any other value comes back unchanged."""
        if not isinstance(path, str):
            return path
        match = _STORED_PATH.match(path)
        if not match:
            return path
        name, rest = match.group(1), match.group(2)
        if name not in self.roots:
            raise ActionError("This computer does not see the storage root {}".format(name))
        parts = [part for part in re.split(r"[/\\]", rest) if part not in ("", ".")]
        if ".." in parts:
            raise ActionError("{} climbs out of its storage root".format(path))
        root = str(self.roots[name])
        return _join_on_root(root, parts) if parts else root

    def portable(self, path):
        """The reverse of local, for handing paths back: a path on one of the
        storage roots as "name:rest"; any other path comes back unchanged."""
        real = os.path.realpath(os.path.abspath(path))
        ordered = sorted(self.roots.items(), key=lambda item: len(str(item[1])), reverse=True)
        for name, root in ordered:
            try:
                relative = os.path.relpath(real, os.path.realpath(str(root)))
            except ValueError:
                continue  # a root on another drive
            if relative == os.curdir:
                return name + ":"
            first = relative.replace(os.sep, "/").split("/", 1)[0]
            if first == os.pardir or os.path.isabs(relative):
                continue
            return name + ":" + relative.replace(os.sep, "/")
        return path


def _join_on_root(root, parts):
    """The root's path followed by the parts, joined as text: unlike os.path.join, a part such
    as "C:" on Windows cannot start a path of its own somewhere else."""
    return root.rstrip("/" + os.sep) + os.sep + os.sep.join(parts)


def _one_line(text):
    return " ".join(part.strip() for part in text.splitlines() if part.strip())


def _error_text(error, file):
    """The one-line text of a failure, as people see it on the job and in the
    manifest's errors."""
    if isinstance(error, ActionError):
        return _one_line(str(error))
    line = None
    if isinstance(error, SyntaxError):
        text = "SyntaxError: " + _one_line(str(error.msg or ""))
        line = error.lineno
    else:
        message = _one_line(str(error))
        text = type(error).__name__ + (": " + message if message else "")
        wanted = os.path.normcase(os.path.abspath(file))
        for frame in traceback.extract_tb(error.__traceback__):
            if os.path.normcase(os.path.abspath(frame.filename)) == wanted:
                line = frame.lineno
    if line is not None:
        text = "{} (line {})".format(text, line)
    return text


def _load(file):
    """Runs one action file and answers the functions that it declares."""
    folder = os.path.dirname(os.path.abspath(file))
    if folder not in sys.path:
        # Files may share modules kept next to them.
        sys.path.insert(0, folder)
    stem = os.path.splitext(os.path.basename(file))[0]
    module_name = "veltrane_action_" + _MODULE_CHAR.sub("_", stem)
    module_spec = importlib.util.spec_from_file_location(module_name, file)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_name] = module
    del _declared[:]
    try:
        module_spec.loader.exec_module(module)
        return list(_declared)
    finally:
        del _declared[:]


def manifest(folder):
    """The manifest answer of a folder: its actions and its file errors."""
    entries = []
    errors = []
    owners = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith(("_", ".")):
            continue
        file = os.path.join(folder, name)
        try:
            functions = _load(file)
        except (Exception, SystemExit) as error:
            # A file that asks to exit while loading is one broken file, not the end of the
            # manifest.
            errors.append({"file": name, "error": _error_text(error, file)})
            continue
        for function in functions:
            entry = dict(function.veltrane_action)
            if entry["id"] in owners:
                errors.append({"file": name, "error": "{} is already an action in {}".format(
                    entry["id"], owners[entry["id"]])})
                continue
            owners[entry["id"]] = name
            entry["file"] = name
            entries.append(entry)
    return {"actions": entries, "errors": errors}


def manifest_command(folder):
    _open_answer_channel()
    _answer(manifest(folder))
    return 0


def _fill_inputs(declared, given):
    inputs = dict(given) if isinstance(given, dict) else {}
    for described in declared:
        value = inputs.get(described["key"])
        if value is not None and not (isinstance(value, str) and value == ""):
            continue
        if "default" in described:
            inputs[described["key"]] = described["default"]
        elif described["required"]:
            raise ActionError("The input {!r} is missing".format(described["label"]))
    return inputs


def run_action(file, action_id, text):
    """Runs one action for the job in `text` and answers its outputs."""
    job = json.loads(text if text else "{}")
    if not isinstance(job, dict):
        raise ValueError("the job is not a JSON object")
    functions = _load(file)
    chosen = None
    for function in functions:
        if function.veltrane_action["id"] == action_id:
            chosen = function
            break
    if chosen is None:
        raise ActionError("{} declares no action {!r}".format(os.path.basename(file), action_id))
    job = dict(job)
    job["inputs"] = _fill_inputs(chosen.veltrane_action["inputs"], job.get("inputs"))
    outputs = chosen(Run(job))
    if outputs is None:
        outputs = {}
    elif not isinstance(outputs, dict):
        outputs = {"result": outputs}
    # Fails here, before anything is written, when JSON cannot express it.
    json.dumps(outputs, allow_nan=False)
    return outputs


def run_command(file, action_id):
    _open_answer_channel()
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
        outputs = run_action(file, action_id, text)
    except Exception as error:
        traceback.print_exc()
        sys.stderr.flush()
        _answer({"type": "error", "message": _error_text(error, file)})
        return 1
    _answer({"type": "result", "outputs": outputs})
    return 0
