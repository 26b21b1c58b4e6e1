"""Sample actions for the local workspace: one that does some work and reports it, one that fails."""

import collections
import re
import time

from veltrane import ActionError, action


@action(inputs=[{"key": "text", "required": True}],
        outputs=["words", "distinct", "most_common"])
def count_words(run):
    """Counts the words of a text, reporting each step."""
    # Each step takes a while, so that every report shows: the helper passes on at most one a
    # second, the latest.
    run.progress(0.1, "Reading")
    words = re.findall(r"\w+", run.inputs["text"].lower())
    time.sleep(1.2)
    run.progress(0.4, "Counting")
    counts = collections.Counter(words)
    time.sleep(1.2)
    run.progress(0.8, "Sorting")
    most_common = counts.most_common(1)[0][0] if counts else ""
    time.sleep(0.5)
    return {"words": len(words), "distinct": len(counts), "most_common": most_common}


@action(inputs=[{"key": "shot", "default": "sh010"}])
def publish_shot(run):
    """Publishes a shot; here no take is ever approved, to show a failed job."""
    run.progress(0.2, "Looking for the approved take")
    time.sleep(0.5)
    raise ActionError("Shot {} has no approved take to publish.".format(run.inputs["shot"]))
