#!/usr/bin/python3
"""Checks that a translation covers every text the app shows.

Usage: translation_check.py LUPDATE TS_FILE SOURCE... [--probe PROBE QM_FOLDER]

The app's own texts: runs lupdate over the sources into a copy of the translation file (the file
itself is left as it is) and fails, naming each text, when a text the sources mark for translation
has no finished translation, when the file still holds a text the sources no longer show, or when a
translation loses or adds a placeholder (%1, %2, ...) of its source.

Qt's texts on the app's screens (with --probe): the buttons of the standard dialogs that the
sources show (a message box's OK, Yes and No, ...) and the labels of Qt's file dialog when a
screen opens one. The probe, with the app's translations installed as the app installs them,
tells what each reads in the translation file's language and untranslated; one that reads the
same (or nothing) has no translation.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# Qt's standard buttons (QDialogButtonBox, QMessageBox and the Qt Quick Dialog share the names).
STANDARD_BUTTONS = {
    "Ok", "Save", "SaveAll", "Open", "Yes", "YesToAll", "No", "NoToAll", "Abort", "Retry",
    "Ignore", "Close", "Cancel", "Discard", "Help", "Apply", "Reset", "RestoreDefaults",
}


def placeholders(text):
    return sorted(set(re.findall(r"%\d+", text or "")))


def app_texts(lupdate, ts_file, sources):
    """The faults of the app's own texts and the number of texts translated."""
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, os.path.basename(ts_file))
        shutil.copyfile(ts_file, copy)
        result = subprocess.run([lupdate, "-silent", *sources, "-ts", copy],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            return [f"lupdate failed with status {result.returncode}: {result.stdout.strip()}"], 0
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
    return faults, count


def qt_dialogs(sources):
    """What of Qt's dialogs the sources show: {name: [files]}, a standard button's name or
    "FileDialog"."""
    shown = {}

    def add(name, path):
        files = shown.setdefault(name, [])
        if os.path.basename(path) not in files:
            files.append(os.path.basename(path))

    for path in sources:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if path.endswith(".qml"):
            for value in re.findall(r"\bstandardButtons\s*:\s*([^\n]*)", text):
                for name in re.findall(r"\b(?:Dialog|DialogButtonBox)\.([A-Z]\w*)", value):
                    add(name, path)
            if re.search(r"\bFileDialog\s*\{", text):
                add("FileDialog", path)
        else:
            for name in re.findall(r"\bQMessageBox::([A-Z]\w*)", text):
                if name in STANDARD_BUTTONS:
                    add(name, path)
    return shown


def probe(program, qm_folder, locale, names):
    result = subprocess.run([program, qm_folder, locale, *names], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8")
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(program)} {locale} failed with status "
                           f"{result.returncode}: {result.stderr.strip()}")
    texts = {}
    for line in result.stdout.splitlines():
        name, _, text = line.partition("\t")
        texts[name] = text
    return texts


def qt_texts(program, qm_folder, language, sources):
    """The faults of Qt's texts on the app's screens and the number of texts translated."""
    shown = qt_dialogs(sources)
    if not shown:
        return [], 0
    names = sorted(shown)
    try:
        translated = probe(program, qm_folder, language, names)
        untranslated = probe(program, qm_folder, "C", names)
    except RuntimeError as error:
        return [str(error)], 0
    faults = []
    count = 0
    for item in sorted(untranslated):
        name = item.split(" ")[0]
        english = untranslated[item]
        text = translated.get(item, "")
        where = f"Qt's {item} ({english!r}), shown by {', '.join(shown[name])}"
        if not text.strip() or text == english:
            faults.append(f"no translation: {where}")
        else:
            count += 1
    for name in names:
        if not any(item.split(" ")[0] == name for item in untranslated):
            faults.append(f"no text at all: Qt's {name}, shown by {', '.join(shown[name])}")
    return faults, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lupdate")
    parser.add_argument("ts_file")
    parser.add_argument("sources", nargs="+")
    parser.add_argument("--probe", nargs=2, metavar=("PROBE", "QM_FOLDER"))
    arguments = parser.parse_args()

    faults, count = app_texts(arguments.lupdate, arguments.ts_file, arguments.sources)
    if count == 0 and not faults:
        print("no texts found in the sources")
        return 1
    qt_count = 0
    if arguments.probe:
        language = ET.parse(arguments.ts_file).getroot().get("language") or ""
        qt_faults, qt_count = qt_texts(*arguments.probe, language, arguments.sources)
        faults += qt_faults

    for fault in faults:
        print(fault)
    name = os.path.basename(arguments.ts_file)
    if faults:
        print(f"{name}: {len(faults)} fault(s); update it with the build's lupdate target and "
              f"translate what it marks unfinished; Qt's own texts come from Qt's translations "
              f"(Debian: qt6-translations-l10n)")
        return 1
    print(f"{name}: {count} texts, all translated" +
          (f"; {qt_count} of Qt's texts on the app's screens translated" if arguments.probe else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
