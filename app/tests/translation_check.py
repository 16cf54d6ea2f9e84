#!/usr/bin/python3
"""Checks that a translation covers every text the app shows.

Usage: translation_check.py LUPDATE TS_FILE SOURCE...

Runs lupdate over the sources into a copy of the translation file (the file itself is left as it
is) and fails, naming each text, when a text the sources mark for translation has no finished
translation, when the file still holds a text the sources no longer show, or when a translation
loses or adds a placeholder (%1, %2, ...) of its source.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def placeholders(text):
    return sorted(set(re.findall(r"%\d+", text or "")))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    lupdate, ts_file, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, os.path.basename(ts_file))
        shutil.copyfile(ts_file, copy)
        result = subprocess.run([lupdate, "-silent", *sources, "-ts", copy],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            print(result.stdout, file=sys.stderr)
            print(f"lupdate failed with status {result.returncode}", file=sys.stderr)
            return 1
        root = ET.parse(copy).getroot()

    faults = []
    count = 0
    for context in root.iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            source = message.findtext("source")
            translation = message.find("translation")
            kind = translation.get("type") if translation is not None else "unfinished"
            text = translation.text if translation is not None else None
            where = f"{name}: {source!r}"
            if kind in ("vanished", "obsolete"):
                faults.append(f"no longer shown, still in the file: {where}")
            elif kind == "unfinished" or not (text or "").strip():
                faults.append(f"no translation: {where}")
            elif placeholders(text) != placeholders(source):
                faults.append(f"placeholders differ ({', '.join(placeholders(text)) or 'none'}): {where}")
            else:
                count += 1
    for fault in faults:
        print(fault)
    if faults:
        print(f"{os.path.basename(ts_file)}: {len(faults)} fault(s); update it with the build's "
              f"lupdate target and translate what it marks unfinished")
        return 1
    if count == 0:
        print("no texts found in the sources")
        return 1
    print(f"{os.path.basename(ts_file)}: {count} texts, all translated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
