#!/usr/bin/env bash
# The translation template the build makes: Qt Linguist's format, every message still to be
# translated, and the texts of each part of the program that a user sees among them.
#   translation-template.sh TEMPLATE.ts
set -u
template=$1
/usr/bin/python3 - "$template" <<'PY'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
failures = []
if root.tag != "TS":
    failures.append("not a Qt Linguist file: " + root.tag)
messages = {}
for context in root.iter("context"):
    for message in context.iter("message"):
        messages[(context.findtext("name"), message.findtext("source"))] = message
for key, message in messages.items():
    translation = message.find("translation")
    if translation is None or translation.get("type") != "unfinished" or (translation.text or ""):
        failures.append("a template holds no translation: %s" % (key,))
wanted = [
    ("StatusItem", "%1%"),
    ("KeyRespondingSlider", "Brightness"),
    ("KeyRespondingSlider", "%1%"),
    ("QObject", "Solvane Settings"),
    ("QObject", "Keyboard shortcuts"),
    ("ProblemNotices", "Solvane has no icon here"),
    ("ProblemNotices", "Solvane cannot save its settings"),
    ("ShortcutRecorder", "Clear the shortcut"),
    ("Keys", "Brightness Up"),
    ("About", "Copyright © 2026 the Solvane developers"),
]
for key in wanted:
    if key not in messages:
        failures.append("missing %s" % (key,))
for failure in failures:
    print("FAIL:", failure)
print("%d passed, %d failed" % (len(wanted) + len(messages) - len(failures), len(failures)))
sys.exit(1 if failures else 0)
PY
