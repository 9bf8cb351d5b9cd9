# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints the accessibility events a screen reader acts on, one JSON object a
line: the event's type and detail, and the role, name and parent's role of
its source, read when the event comes, as a screen reader reads them (through
libatspi, with its cache). Prints "ready" once it listens. Runs until killed.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

EVENTS = [
    "focus:",
    "window:activate",
    "object:state-changed:showing",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
]


def describe(accessible):
    try:
        return accessible.get_role_name(), accessible.get_name()
    except Exception as error:  # a source gone by the time it is read
        return "?", str(error)


def heard(event):
    role, name = describe(event.source)
    try:
        parent = event.source.get_parent()
        parent_role = parent.get_role_name() if parent else ""
    except Exception:
        parent_role = "?"
    data = event.any_data
    if isinstance(data, Atspi.Accessible):
        data = {"object": describe(data)[0]}
    elif not isinstance(data, (str, int, float, bool, type(None))):
        data = str(data)
    print(json.dumps({"type": event.type, "detail1": event.detail1, "role": role, "name": name,
                      "parent": parent_role, "data": data}, ensure_ascii=False), flush=True)


listener = Atspi.EventListener.new(heard)
for kind in EVENTS:
    listener.register(kind)
print("ready", flush=True)
sys.exit(Atspi.event_main())
