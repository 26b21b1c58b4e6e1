"""Veltrane: actions and scripts for your Veltrane workspaces.

Veltrane Helper runs on your computer and takes jobs from your workspaces. This
package is what the code it runs imports:

* Action files in a workspace's actions folder declare actions::

      from veltrane import action

      @action(inputs=["shot_name"], applies_to="task")
      def render_preview(run):
          run.progress(0.5, "Rendering")
          return {"frames": 24}

* Scripts inside an app that the helper launched for a task read that task and
  call the workspace's API::

      import veltrane

      task = veltrane.current_task()
      if task:
          veltrane.Client().comment(task["id"], "Preview is ready")

The helper writes this package into its home folder and puts it on PYTHONPATH;
it needs nothing outside the Python standard library and runs on Python 3.7 and
later.
"""

# Set before the other modules load: the client names it in its user agent.
__version__ = "0.1.0"

import os

from .actions import ActionError, Run, action
from .client import Client, VeltraneError

__all__ = ["action", "current_task", "Client", "Run", "ActionError", "VeltraneError"]


def current_task():
    """The task that this program was started for, or None.

    The helper names the task in the environment of the apps that it launches
    for a task. Everything else about the task is asked of the API with
    Client().task(...).
    """
    task_id = os.environ.get("VELTRANE_TASK_ID", "")
    if not task_id:
        return None
    return {
        "id": task_id,
        "key": os.environ.get("VELTRANE_TASK_KEY", ""),
        "title": os.environ.get("VELTRANE_TASK_TITLE", ""),
        "board_id": os.environ.get("VELTRANE_BOARD_ID", ""),
        "board_name": os.environ.get("VELTRANE_BOARD_NAME", ""),
    }
